/*
 * Holds the fixed key table and answers two queries: the whole table in its declared order, or one
 * row by name. The rows are compile-time constants with static storage, so the spans and pointers
 * handed out stay valid for the whole program and callers free nothing. The first lookup by name
 * builds a sorted array of pointers into the table, and later lookups search that array, so the
 * order of the table itself never changes.
 */
#include "input/keys.h"

#include <algorithm>
#include <array>

namespace tazu::input {

namespace {

// Builds a row whose evdev and win codes are equal, so one argument fills both: same("KeyQ", 16,
// 12) gives evdev 16, win 16, mac 12. Extended keys, whose win code has 0xE0 in the high byte,
// need a full Key{...} row instead.
constexpr Key same(std::string_view name, uint16_t code, uint16_t mac) { return {name, code, code, mac}; }

// Regular blocks first (evdev = win), then the keys that stand alone.
constexpr std::array kTable = {
    same("KeyQ", 16, 12), same("KeyW", 17, 13), same("KeyE", 18, 14), same("KeyR", 19, 15),
    same("KeyT", 20, 17), same("KeyY", 21, 16), same("KeyU", 22, 32), same("KeyI", 23, 34),
    same("KeyO", 24, 31), same("KeyP", 25, 35),
    same("KeyA", 30, 0), same("KeyS", 31, 1), same("KeyD", 32, 2), same("KeyF", 33, 3),
    same("KeyG", 34, 5), same("KeyH", 35, 4), same("KeyJ", 36, 38), same("KeyK", 37, 40),
    same("KeyL", 38, 37),
    same("KeyZ", 44, 6), same("KeyX", 45, 7), same("KeyC", 46, 8), same("KeyV", 47, 9),
    same("KeyB", 48, 11), same("KeyN", 49, 45), same("KeyM", 50, 46),
    same("Digit1", 2, 18), same("Digit2", 3, 19), same("Digit3", 4, 20), same("Digit4", 5, 21),
    same("Digit5", 6, 23), same("Digit6", 7, 22), same("Digit7", 8, 26), same("Digit8", 9, 28),
    same("Digit9", 10, 25), same("Digit0", 11, 29),
    same("F1", 59, 122), same("F2", 60, 120), same("F3", 61, 99), same("F4", 62, 118),
    same("F5", 63, 96), same("F6", 64, 97), same("F7", 65, 98), same("F8", 66, 100),
    same("F9", 67, 101),
    same("Numpad0", 82, 82), same("Numpad1", 79, 83), same("Numpad2", 80, 84),
    same("Numpad3", 81, 85), same("Numpad4", 75, 86), same("Numpad5", 76, 87),
    same("Numpad6", 77, 88), same("Numpad7", 71, 89), same("Numpad8", 72, 91),
    same("Numpad9", 73, 92),
    Key{"F10", 68, 0x44, 109}, Key{"F11", 87, 0x57, 103}, Key{"F12", 88, 0x58, 111},
    Key{"Escape", 1, 0x01, 53}, Key{"Minus", 12, 0x0C, 27}, Key{"Equal", 13, 0x0D, 24},
    Key{"Backspace", 14, 0x0E, 51}, Key{"Tab", 15, 0x0F, 48},
    Key{"BracketLeft", 26, 0x1A, 33}, Key{"BracketRight", 27, 0x1B, 30},
    Key{"Enter", 28, 0x1C, 36}, Key{"ControlLeft", 29, 0x1D, 59},
    Key{"Semicolon", 39, 0x27, 41}, Key{"Quote", 40, 0x28, 39}, Key{"Backquote", 41, 0x29, 50},
    Key{"ShiftLeft", 42, 0x2A, 56}, Key{"Backslash", 43, 0x2B, 42}, Key{"Comma", 51, 0x33, 43},
    Key{"Period", 52, 0x34, 47}, Key{"Slash", 53, 0x35, 44}, Key{"ShiftRight", 54, 0x36, 60},
    Key{"NumpadMultiply", 55, 0x37, 67}, Key{"AltLeft", 56, 0x38, 58}, Key{"Space", 57, 0x39, 49},
    Key{"CapsLock", 58, 0x3A, 57}, Key{"NumLock", 69, 0x45, 71}, Key{"ScrollLock", 70, 0x46, kNoMac},
    Key{"NumpadSubtract", 74, 0x4A, 78}, Key{"NumpadAdd", 78, 0x4E, 69},
    Key{"NumpadDecimal", 83, 0x53, 65}, Key{"IntlBackslash", 86, 0x56, 10},
    Key{"NumpadEnter", 96, 0xE01C, 76}, Key{"ControlRight", 97, 0xE01D, 62},
    Key{"NumpadDivide", 98, 0xE035, 75}, Key{"PrintScreen", 99, 0xE037, kNoMac},
    Key{"AltRight", 100, 0xE038, 61}, Key{"Home", 102, 0xE047, 115}, Key{"ArrowUp", 103, 0xE048, 126},
    Key{"PageUp", 104, 0xE049, 116}, Key{"ArrowLeft", 105, 0xE04B, 123},
    Key{"ArrowRight", 106, 0xE04D, 124}, Key{"End", 107, 0xE04F, 119},
    Key{"ArrowDown", 108, 0xE050, 125}, Key{"PageDown", 109, 0xE051, 121},
    Key{"Insert", 110, 0xE052, 114}, Key{"Delete", 111, 0xE053, 117},
    Key{"AudioVolumeMute", 113, 0xE020, 74}, Key{"AudioVolumeDown", 114, 0xE02E, 73},
    Key{"AudioVolumeUp", 115, 0xE030, 72}, Key{"Pause", 119, 0xE11D, kNoMac},
    Key{"MetaLeft", 125, 0xE05B, 55}, Key{"MetaRight", 126, 0xE05C, 54},
    Key{"ContextMenu", 127, 0xE05D, 110},
};

// The names sorted once, for lookups by binary search.
struct Index {
  // Sized from the table, so a new row needs no change here.
  std::array<const Key*, kTable.size()> byName{};
  Index() {
    for (size_t i = 0; i < kTable.size(); ++i) byName[i] = &kTable[i];
    // Plain byte order, so "F1" < "F10" < "F2". findKey's search must compare names the same way,
    // or it would miss rows.
    std::sort(byName.begin(), byName.end(), [](const Key* a, const Key* b) { return a->name < b->name; });
  }
};

}  // namespace

// A view of the static array, with nothing copied.
std::span<const Key> keyTable() { return kTable; }

const Key* findKey(std::string_view code) {
  // Built on the first call; C++ makes this initialisation thread-safe, and the index is only read
  // afterwards.
  static const Index index;
  // Finds the first name that is not less than `code`, which need not be equal to it.
  auto it = std::lower_bound(index.byName.begin(), index.byName.end(), code,
                             [](const Key* k, std::string_view c) { return k->name < c; });
  // The end test must come before the dereference. The name test rejects near misses: "KeyAA"
  // lands on "KeyB" and gives null, and a name that sorts after "Tab", the last one, gives end.
  return it != index.byName.end() && (*it)->name == code ? *it : nullptr;
}

}  // namespace tazu::input
