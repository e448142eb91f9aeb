// The key table: physical key names as the page's keyboard events name them
// ("KeyA", "ShiftLeft", ...) and the codes each system's injection needs.
//
// The table is fixed and built into the program: 108 keys. `evdev` is the
// Linux input event code (X11 key codes are evdev + 8 under the evdev rules
// every current X server uses), `win` the Windows set-1 scan code (0xE0 in
// the high byte for extended keys, 0xE11D for Pause), `mac` the macOS
// virtual key code (kNoMac where the key has none). Names not in the table
// are ignored by the injector.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tazu::input {

inline constexpr uint16_t kNoMac = 0xFFFF;

struct Key {
  std::string_view name;
  uint16_t evdev = 0;
  uint16_t win = 0;
  uint16_t mac = kNoMac;
};

// The whole table, in a fixed order (letters, digits, function keys, keypad,
// then the single keys).
std::span<const Key> keyTable();
// The row for `code`, or null when the name is not in the table.
const Key* findKey(std::string_view code);

}  // namespace tazu::input
