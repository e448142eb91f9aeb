/*
 * Checks the key table, the JSON form of events and the injector's behaviour without a real
 * desktop. The table is compared with expected codes in both directions, so missing and surplus
 * entries both fail. Events are encoded and decoded through the same functions that messages use.
 * The injector tests hand it a Recorder, which turns each backend call into a line of text, and
 * compare the resulting log, so the order of calls is checked along with their arguments.
 */
#include "input/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tazu::input {
namespace {

// ---- the key table ----

struct Block {
  // The lists run in parallel: index i in each belongs to the same key.
  std::vector<std::string> names;
  std::vector<uint16_t> evdev;  // one per name, or {first} for a run
  // One code per name, with no short form for runs, because these codes do not follow the row
  // order: KeyT is 17 but KeyY is 16.
  std::vector<uint16_t> mac;
};

TEST(KeyTable, MatchesThePublishedBlocksAndSingles) {
  // Builds one name per character, so "Key" with "QW" gives KeyQ and KeyW.
  auto run = [](std::string prefix, std::string letters) {
    std::vector<std::string> out;
    for (char c : letters) out.push_back(prefix + c);
    return out;
  };
  // Letters stand in keyboard row order, not alphabetical order, because a single evdev number is
  // counted up along the row. Reordering a string would shift the expected codes. The Numpad block
  // lists its codes one by one, since they do not rise with the digit.
  std::vector<Block> blocks = {
      {run("Key", "QWERTYUIOP"), {16}, {12, 13, 14, 15, 17, 16, 32, 34, 31, 35}},
      {run("Key", "ASDFGHJKL"), {30}, {0, 1, 2, 3, 5, 4, 38, 40, 37}},
      {run("Key", "ZXCVBNM"), {44}, {6, 7, 8, 9, 11, 45, 46}},
      {run("Digit", "1234567890"), {2}, {18, 19, 20, 21, 23, 22, 26, 28, 25, 29}},
      {run("F", "123456789"), {59}, {122, 120, 99, 118, 96, 97, 98, 100, 101}},
      {run("Numpad", "0123456789"), {82, 79, 80, 81, 75, 76, 77, 71, 72, 73},
       {82, 83, 84, 85, 86, 87, 88, 89, 91, 92}},
  };
  // Gathers each name checked below; its size is later compared with the table's.
  std::set<std::string> seen;
  for (const Block& b : blocks) {
    for (size_t i = 0; i < b.names.size(); ++i) {
      SCOPED_TRACE(b.names[i]);
      const Key* k = findKey(b.names[i]);
      // ASSERT, not EXPECT, because the checks after it dereference k.
      ASSERT_NE(k, nullptr);
      // A list of one holds the first code of a run: KeyE is at index 2 of a row starting at 16,
      // so 18 is expected.
      uint16_t evdev = b.evdev.size() == 1 ? uint16_t(b.evdev[0] + i) : b.evdev[i];
      EXPECT_EQ(k->evdev, evdev);
      // For the keys in these blocks both codes are equal. Keys where they differ, such as
      // NumpadEnter with 96 and 0xE01C, are listed among the singles.
      EXPECT_EQ(k->win, evdev);
      EXPECT_EQ(k->mac, b.mac[i]);
      seen.insert(b.names[i]);
    }
  }
  struct Single {
    const char* name;
    uint16_t evdev, win, mac;
  };
  const Single singles[] = {
      {"F10", 68, 0x44, 109}, {"F11", 87, 0x57, 103}, {"F12", 88, 0x58, 111},
      {"Escape", 1, 0x01, 53}, {"Minus", 12, 0x0C, 27}, {"Equal", 13, 0x0D, 24},
      {"Backspace", 14, 0x0E, 51}, {"Tab", 15, 0x0F, 48}, {"BracketLeft", 26, 0x1A, 33},
      {"BracketRight", 27, 0x1B, 30}, {"Enter", 28, 0x1C, 36}, {"ControlLeft", 29, 0x1D, 59},
      {"Semicolon", 39, 0x27, 41}, {"Quote", 40, 0x28, 39}, {"Backquote", 41, 0x29, 50},
      {"ShiftLeft", 42, 0x2A, 56}, {"Backslash", 43, 0x2B, 42}, {"Comma", 51, 0x33, 43},
      {"Period", 52, 0x34, 47}, {"Slash", 53, 0x35, 44}, {"ShiftRight", 54, 0x36, 60},
      {"NumpadMultiply", 55, 0x37, 67}, {"AltLeft", 56, 0x38, 58}, {"Space", 57, 0x39, 49},
      {"CapsLock", 58, 0x3A, 57}, {"NumLock", 69, 0x45, 71}, {"ScrollLock", 70, 0x46, 0xFFFF},
      {"NumpadSubtract", 74, 0x4A, 78}, {"NumpadAdd", 78, 0x4E, 69},
      {"NumpadDecimal", 83, 0x53, 65}, {"IntlBackslash", 86, 0x56, 10},
      {"NumpadEnter", 96, 0xE01C, 76}, {"ControlRight", 97, 0xE01D, 62},
      {"NumpadDivide", 98, 0xE035, 75}, {"PrintScreen", 99, 0xE037, 0xFFFF},
      {"AltRight", 100, 0xE038, 61}, {"Home", 102, 0xE047, 115}, {"ArrowUp", 103, 0xE048, 126},
      {"PageUp", 104, 0xE049, 116}, {"ArrowLeft", 105, 0xE04B, 123},
      {"ArrowRight", 106, 0xE04D, 124}, {"End", 107, 0xE04F, 119}, {"ArrowDown", 108, 0xE050, 125},
      {"PageDown", 109, 0xE051, 121}, {"Insert", 110, 0xE052, 114}, {"Delete", 111, 0xE053, 117},
      {"AudioVolumeMute", 113, 0xE020, 74}, {"AudioVolumeDown", 114, 0xE02E, 73},
      {"AudioVolumeUp", 115, 0xE030, 72}, {"Pause", 119, 0xE11D, 0xFFFF},
      {"MetaLeft", 125, 0xE05B, 55}, {"MetaRight", 126, 0xE05C, 54},
      {"ContextMenu", 127, 0xE05D, 110},
  };
  for (const Single& s : singles) {
    SCOPED_TRACE(s.name);
    const Key* k = findKey(s.name);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->evdev, s.evdev);
    EXPECT_EQ(k->win, s.win);
    EXPECT_EQ(k->mac, s.mac);
    seen.insert(s.name);
  }
  // Nothing else is in the table, and no name twice.
  EXPECT_EQ(keyTable().size(), seen.size());
  // insert reports false for a name already present, so a duplicate is shown by name and not just
  // as a wrong count.
  std::set<std::string_view> names;
  for (const Key& k : keyTable()) EXPECT_TRUE(names.insert(k.name).second) << k.name;
  // Lookup is exact: a different case or a trailing space must not find KeyA.
  for (const char* missing : {"Fn", "keya", "", "KeyA ", "NumpadEqual"}) EXPECT_EQ(findKey(missing), nullptr) << missing;
}

// ---- the event record ----

TEST(Event, JsonLeavesZeroValuesOut) {
  EXPECT_EQ(encodeEvent(Event{.Type = "move"}), R"({"t":"move"})");
  EXPECT_EQ(encodeEvent(Event{.Type = "down", .X = 0.5, .Y = 0.25, .Button = 2}),
            R"({"t":"down","x":0.5,"y":0.25,"b":2})");
  EXPECT_EQ(encodeEvent(Event{.Type = "key", .Code = "KeyA", .Down = true}),
            R"({"t":"key","code":"KeyA","down":true})");
  // Between them these events give each member a nonzero value except Code and Down, which the key
  // event above covers. The fractions are exact in binary, so comparing with == is sound.
  for (const Event& e : {Event{.Type = "wheel", .DX = -1.5, .DY = 3},
                         Event{.Type = "text", .Text = "Grüße 東京 ✓"},
                         Event{.Type = "up", .X = 1, .Y = 0.125, .Button = 1}}) {
    std::string wire = encodeEvent(e);
    auto back = decodeEvent(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, e) << wire;
  }
}

TEST(Event, DecodeRefusesMalformedMessages) {
  // The empty and the cut-off text are not JSON, "[]" and "null" are not objects, and "{}" has no
  // type. The others each give one member the wrong type.
  for (const char* bad : {"", "[]", "{}", R"({"t":1})", R"({"t":"move","x":"1"})",
                          R"({"t":"down","b":1.5})", R"({"t":"key","down":"yes"})",
                          R"({"t":"text","text":7})", "{\"t\":\"move\"", "null"}) {
    std::string s = bad;
    EXPECT_FALSE(decodeEvent(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()))) << bad;
  }
  // A peer's nesting is bounded while it is read.
  std::string deep = R"({"t":"move","extra":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  // The brackets balance, so depth is the only thing wrong. They sit in a member that
  // eventFromJson never reads, so the refusal has to come from the parser.
  auto d = decodeEvent(std::span(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "invalid JSON: nested too deeply");
  // "b" left out is the left button; members of other events are kept as sent.
  std::string s = R"({"t":"down","x":0.5,"y":0.5,"extra":[1,2]})";
  // The unknown member "extra" must not make decoding fail.
  auto e = decodeEvent(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Button, 0);
}

// ---- the injector, against a backend that records what it is asked ----

struct Recorder final : Backend {
  // Borrowed, and must outlive the injector: the injector's destructor closes the backend, which
  // appends here. The tests therefore declare the log before the injector.
  std::vector<std::string>* log;
  explicit Recorder(std::vector<std::string>* l) : log(l) {}
  Status move(int x, int y) override { return add("move " + std::to_string(x) + "," + std::to_string(y)); }
  Status button(int n, bool down) override {
    return add("button " + std::to_string(n) + (down ? " down" : " up"));
  }
  Status wheel(int dx, int dy) override { return add("wheel " + std::to_string(dx) + "," + std::to_string(dy)); }
  Status key(const Key& k, bool down) override { return add("key " + std::string(k.name) + (down ? " down" : " up")); }
  Status text(std::string_view t) override { return add("text " + std::string(t)); }
  Status close() override { return add("close"); }
  // Success lets the injector go on to its next step; an error from move would keep the button
  // call from being made.
  Status add(std::string s) {
    log->push_back(std::move(s));
    return ok();
  }
};

capture::Display monitor(int x, int y, int w, int h) { return {.ID = "M", .X = x, .Y = y, .Width = w, .Height = h}; }

TEST(Injector, PointClampsAndMapsOntoTheMonitor) {
  struct Case {
    capture::Display d;
    double x, y;
    std::pair<int, int> want;
  };
  // At the left monitor, 1919 * 1 - 1920 gives column -1. At 0.5, 959.5 and 539.5 are cut to 959
  // and 539 before the origin is added. For the empty monitor, size minus one is raised to 0.
  const Case cases[] = {
      {monitor(-1920, 0, 1920, 1080), 1, 1, {-1, 1079}},
      {monitor(0, 0, 1920, 1080), 1.7, -0.2, {1919, 0}},
      {monitor(1920, 0, 1920, 1080), 0.5, 0.5, {1920 + 959, 539}},
      {monitor(100, 200, 1, 1), 0.9, 0.9, {100, 200}},
      {monitor(0, 0, 0, 0), 1, 1, {0, 0}},
  };
  std::vector<std::string> log;
  for (const Case& c : cases) {
    Injector inj(c.d, std::make_unique<Recorder>(&log), nullptr);
    EXPECT_EQ(inj.point(c.x, c.y), c.want) << c.x << "," << c.y;
  }
}

TEST(Injector, AppliesWhatItShouldAndIgnoresTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Event e;
    std::vector<std::string> want;
  };
  // The monitor used below is 101 by 100 pixels, so x = 0.5 gives 50, x = 1 gives 100 and y = 1
  // gives 99. An unusable position or button must suppress the move as well, hence the empty
  // lists. Button -1 is refused because it is huge when compared as unsigned.
  const Case cases[] = {
      {{.Type = "move", .X = 0.5, .Y = 1}, {"move 50,99"}},
      {{.Type = "down", .X = 0, .Y = 0}, {"move 0,0", "button 0 down"}},
      {{.Type = "up", .X = 1, .Y = 0, .Button = 2}, {"move 100,0", "button 2 up"}},
      {{.Type = "down", .Button = 3}, {}},
      {{.Type = "down", .Button = -1}, {}},
      {{.Type = "move", .X = nan, .Y = 0.5}, {}},
      {{.Type = "down", .X = 0.5, .Y = inf}, {}},
      {{.Type = "wheel", .DY = 0.5}, {"wheel 0,1"}},
      {{.Type = "wheel", .DY = 0.4}, {}},
      {{.Type = "wheel", .DX = -1.5}, {"wheel -2,0"}},
      {{.Type = "wheel", .DX = 1e18, .DY = -1e18}, {"wheel 64,-64"}},
      {{.Type = "wheel", .DY = nan}, {}},
      {{.Type = "key", .Code = "Fn", .Down = true}, {}},
      {{.Type = "key", .Code = "ArrowUp", .Down = true}, {"key ArrowUp down"}},
      {{.Type = "text", .Text = std::string(256, 'a')}, {"text " + std::string(256, 'a')}},
      {{.Type = "text", .Text = std::string(257, 'a')}, {}},
      {{.Type = "text"}, {}},
      {{.Type = "paste", .Text = "x"}, {}},
  };
  for (const Case& c : cases) {
    // A fresh log for each case, compared while the injector is still alive, so the "close" from
    // its destructor is not in it.
    std::vector<std::string> log;
    Injector inj(monitor(0, 0, 101, 100), std::make_unique<Recorder>(&log), nullptr);
    // Ignored events must report success too, not just leave the log empty.
    EXPECT_TRUE(inj.Apply(c.e)) << encodeEvent(c.e);
    EXPECT_EQ(log, c.want) << encodeEvent(c.e);
  }
}

TEST(Injector, CloseReleasesWhatIsHeldOnce) {
  std::vector<std::string> log;
  Injector inj(monitor(0, 0, 100, 100), std::make_unique<Recorder>(&log), nullptr);
  ASSERT_TRUE(inj.Apply({.Type = "key", .Code = "ShiftLeft", .Down = true}));
  ASSERT_TRUE(inj.Apply({.Type = "key", .Code = "KeyA", .Down = true}));
  // Leaves KeyA in the injector's map as released, so Close has to skip it. Button 1 gets the same
  // treatment below.
  ASSERT_TRUE(inj.Apply({.Type = "key", .Code = "KeyA", .Down = false}));
  ASSERT_TRUE(inj.Apply({.Type = "down", .X = 0, .Y = 0, .Button = 0}));
  ASSERT_TRUE(inj.Apply({.Type = "down", .X = 0, .Y = 0, .Button = 1}));
  ASSERT_TRUE(inj.Apply({.Type = "up", .X = 0, .Y = 0, .Button = 1}));
  // Drops the lines of the set-up, so that only what Close does is compared.
  log.clear();
  ASSERT_TRUE(inj.Close());
  EXPECT_EQ(log, (std::vector<std::string>{"key ShiftLeft up", "button 0 up", "close"}));
  log.clear();
  EXPECT_TRUE(inj.Close());
  // An event arriving after Close is accepted but reaches no backend.
  EXPECT_TRUE(inj.Apply({.Type = "move", .X = 0.5, .Y = 0.5}));
  EXPECT_TRUE(log.empty());
}

TEST(Injector, SasGoesToItsHookAndReturnsItsError) {
  std::vector<std::string> log;
  int asked = 0;
  // The hook counts its calls and fails, which shows that it ran once and that its error comes
  // back unchanged.
  Injector inj(monitor(0, 0, 100, 100), std::make_unique<Recorder>(&log), [&]() -> Status {
    ++asked;
    return fail(Error("Ctrl+Alt+Del needs unattended access on the remote computer."));
  });
  auto r = inj.Apply({.Type = "sas"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Ctrl+Alt+Del needs unattended access on the remote computer.");
  EXPECT_EQ(asked, 1);
  // The event went to the hook alone; no key was sent through the backend.
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace tazu::input
