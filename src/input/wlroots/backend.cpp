// Virtual pointer and keyboard on a wlroots compositor (see wlroots.h).
#include "input/wlroots/wlroots.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "capture/wlroots/wayland.h"
#include "input/x11/x11.h"
#include "virtual-keyboard-client.h"
#include "virtual-pointer-client.h"

namespace tazu::input::wlroots {

namespace {

using capture::wlroots::Conn;

// Spare key codes a temporary keymap may add for one text at most; a
// longer text of unusual characters is typed in several maps.
constexpr size_t kMaxSpare = 16;
// The wheel's smooth distance per notch, as libinput reports a mouse wheel.
constexpr double kNotch = 15.0;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Context = std::unique_ptr<xkb_context, Deleter<xkb_context, xkb_context_unref>>;
using Keymap = std::unique_ptr<xkb_keymap, Deleter<xkb_keymap, xkb_keymap_unref>>;
using State = std::unique_ptr<xkb_state, Deleter<xkb_state, xkb_state_unref>>;

uint32_t msNow() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// The seat's keymap when a real keyboard offers one.
struct SeatKeymap {
  wl_keyboard* keyboard = nullptr;
  std::optional<std::string> text;
  bool capable = false;
  bool answered = false;
};

void onCapabilities(void* data, wl_seat*, uint32_t caps) {
  auto* k = static_cast<SeatKeymap*>(data);
  k->capable = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  k->answered = true;
}

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* k = static_cast<SeatKeymap*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size < (16u << 20)) {
    void* mem = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mem != MAP_FAILED) {
      const char* p = static_cast<const char*>(mem);
      k->text = std::string(p, strnlen(p, size));
      ::munmap(mem, size);
    }
  }
  ::close(fd);
}

// Everything a wl_keyboard may send; only the keymap matters here.
const wl_keyboard_listener kKeyboardListener = {
    .keymap = onKeymap,
    .enter = [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    .leave = [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    .key = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .modifiers = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
};

const wl_seat_listener kSeatListener = {
    .capabilities = onCapabilities,
    .name = [](void*, wl_seat*, const char*) {},
};

// A key code and the modifiers that make it type one keysym.
struct Stroke {
  xkb_keycode_t code;
  xkb_mod_mask_t mods;
};

// The virtual devices of one display, shared by its backends.
class Devices {
 public:
  ~Devices() { shut(); }

  Status init(const std::string& display) {
    auto conn = Conn::open("input", display);
    if (!conn) return fail(conn.error());
    conn_ = std::move(*conn);
    if (!conn_->has(zwlr_virtual_pointer_manager_v1_interface.name))
      return fail("input: the compositor offers no virtual pointer (zwlr_virtual_pointer_manager_v1)");
    if (!conn_->has(zwp_virtual_keyboard_manager_v1_interface.name))
      return fail("input: the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)");
    seat_ = static_cast<wl_seat*>(conn_->bind(&wl_seat_interface, 5));
    if (!seat_) return fail("input: the compositor has no seat");
    SeatKeymap& seatMap = seatMap_;
    wl_seat_add_listener(seat_, &kSeatListener, &seatMap);
    if (auto st = conn_->roundTrip(); !st) return st;
    if (seatMap.capable) {
      seatMap.keyboard = wl_seat_get_keyboard(seat_);
      wl_keyboard_add_listener(seatMap.keyboard, &kKeyboardListener, &seatMap);
      auto st = conn_->roundTrip();
      if (wl_keyboard_get_version(seatMap.keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
        wl_keyboard_release(seatMap.keyboard);
      else
        wl_keyboard_destroy(seatMap.keyboard);
      if (!st) return st;
    }

    ctx_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!ctx_) return fail("input: xkbcommon cannot start");
    if (seatMap.text)
      keymap_.reset(xkb_keymap_new_from_string(ctx_.get(), seatMap.text->c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                               XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap_) keymap_.reset(xkb_keymap_new_from_names(ctx_.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap_) return fail("input: no keyboard layout could be built");
    char* text = xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return fail("input: the keyboard layout cannot be written out");
    keymapText_ = text;
    std::free(text);
    state_.reset(xkb_state_new(keymap_.get()));
    if (!state_) return fail("input: xkbcommon cannot start");
    collectStrokes();
    collectSpare();

    auto* pm = static_cast<zwlr_virtual_pointer_manager_v1*>(
        conn_->bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
    auto* km = static_cast<zwp_virtual_keyboard_manager_v1*>(
        conn_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pm, seat_);
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(km, seat_);
    zwlr_virtual_pointer_manager_v1_destroy(pm);
    // The keyboard manager has no destructor request; its proxy goes alone.
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(km));
    if (auto st = upload(keymapText_); !st) return st;
    sendModifiers();
    // A compositor that refuses the devices (a client it does not trust)
    // says so with a protocol error: find out now rather than at the first key.
    return conn_->roundTrip();
  }

  std::mutex& mu() { return mu_; }

  Status move(int x, int y) {
    if (auto st = conn_->pump(); !st) return st;
    // The box around every output: what motion_absolute's extent spans.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    for (const auto* o : conn_->outputs()) {
      if (o->width <= 0 || o->height <= 0) continue;
      if (!any) x0 = o->x, y0 = o->y, x1 = o->x + o->width, y1 = o->y + o->height;
      x0 = std::min(x0, o->x), y0 = std::min(y0, o->y);
      x1 = std::max(x1, o->x + o->width), y1 = std::max(y1, o->y + o->height);
      any = true;
    }
    if (!any) return fail("input: the compositor has no outputs");
    const uint32_t px = uint32_t(std::clamp(x, x0, x1 - 1) - x0), py = uint32_t(std::clamp(y, y0, y1 - 1) - y0);
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, msNow(), px, py, uint32_t(x1 - x0), uint32_t(y1 - y0));
    zwlr_virtual_pointer_v1_frame(pointer_);
    return conn_->flush();
  }

  Status button(int n, bool down) {
    static constexpr uint32_t kButtons[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
    zwlr_virtual_pointer_v1_button(pointer_, msNow(), kButtons[n],
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    return conn_->flush();
  }

  Status wheel(int dx, int dy) {
    // The vertical turn first, each in a frame of its own.
    for (auto [axis, n] : {std::pair{WL_POINTER_AXIS_VERTICAL_SCROLL, dy}, {WL_POINTER_AXIS_HORIZONTAL_SCROLL, dx}}) {
      if (n == 0) continue;
      zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
      zwlr_virtual_pointer_v1_axis_discrete(pointer_, msNow(), axis, wl_fixed_from_double(n * kNotch), n);
      zwlr_virtual_pointer_v1_frame(pointer_);
    }
    return conn_->flush();
  }

  Status key(const Key& k, bool down) {
    const xkb_keycode_t code = xkb_keycode_t(k.evdev) + 8;
    if (!xkb_keymap_key_get_name(keymap_.get(), code)) return ok();  // the layout has no such key
    xkb_state_update_key(state_.get(), code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_key(keyboard_, msNow(), k.evdev,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    sendModifiers();
    return conn_->flush();
  }

  Status text(std::string_view s) {
    // The characters as keysyms, and which of them the keymap lacks.
    std::vector<xkb_keysym_t> syms;
    std::vector<xkb_keysym_t> missing;
    for (size_t i = 0; i < s.size();) {
      char32_t cp;
      size_t n = decodeUtf8(s, i, cp);
      if (n == 0) cp = 0xFFFD, n = 1;
      i += n;
      const xkb_keysym_t sym = x11::keysymFor(cp);
      if (sym == 0) continue;
      syms.push_back(sym);
      if (!strokes_.count(sym) && std::ranges::find(missing, sym) == missing.end()) missing.push_back(sym);
    }
    if (!missing.empty() && spare_.empty()) return fail("input: no key code to type text with");
    size_t at = 0;
    while (at < syms.size()) {
      // A stretch of the text whose unusual characters fit one temporary map.
      std::map<xkb_keysym_t, xkb_keycode_t> extra;
      size_t end = at;
      for (; end < syms.size(); ++end) {
        const xkb_keysym_t sym = syms[end];
        if (strokes_.count(sym) || extra.count(sym)) continue;
        if (extra.size() == spare_.size()) break;
        const xkb_keycode_t code = spare_[extra.size()];
        extra[sym] = code;
      }
      if (!extra.empty()) {
        if (auto st = upload(withExtra(extra)); !st) return st;
      }
      for (size_t i = at; i < end; ++i) {
        const xkb_keysym_t sym = syms[i];
        Stroke st = extra.count(sym) ? Stroke{extra[sym], 0} : strokes_.at(sym);
        const xkb_layout_index_t group = xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE);
        // Exactly the modifiers of the key's level: none held, no lock that
        // changes the level (Caps Lock would turn the letters).
        zwp_virtual_keyboard_v1_modifiers(keyboard_, st.mods, 0, 0, group);
        zwp_virtual_keyboard_v1_key(keyboard_, msNow(), st.code - 8, WL_KEYBOARD_KEY_STATE_PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard_, msNow(), st.code - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
      }
      if (!extra.empty()) {
        if (auto st = upload(keymapText_); !st) return st;
      }
      at = end;
    }
    // Back to what the keys held down say.
    sendModifiers();
    return conn_->flush();
  }

  Status roundTrip() { return conn_->roundTrip(); }

 private:
  // For every keysym of the first layout, the key and modifiers that type
  // it: the lowest level wins, then the lowest key code (the main keys).
  // Keypad keys are left out: their level follows Num Lock.
  void collectStrokes() {
    xkb_keymap* km = keymap_.get();
    const xkb_keycode_t lo = xkb_keymap_min_keycode(km), hi = xkb_keymap_max_keycode(km);
    std::map<xkb_keysym_t, std::pair<xkb_level_index_t, Stroke>> best;
    for (xkb_keycode_t code = lo; code <= hi; ++code) {
      const char* name = xkb_keymap_key_get_name(km, code);
      if (!name || std::string_view(name).starts_with("KP")) continue;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(km, code, 0);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(km, code, 0, level, &syms) != 1) continue;
        xkb_mod_mask_t masks[8];
        size_t n = xkb_keymap_key_get_mods_for_level(km, code, 0, level, masks, std::size(masks));
        if (n == 0) continue;
        xkb_mod_mask_t mods = *std::min_element(masks, masks + n, [](xkb_mod_mask_t a, xkb_mod_mask_t b) {
          return std::popcount(a) < std::popcount(b);
        });
        auto it = best.find(syms[0]);
        if (it == best.end() || level < it->second.first) best[syms[0]] = {level, Stroke{code, mods}};
      }
    }
    for (auto& [sym, v] : best) strokes_[sym] = v.second;
  }

  // Key codes the keymap leaves free, below 256 first (the range every
  // client reads), then above it.
  void collectSpare() {
    xkb_keymap* km = keymap_.get();
    std::vector<xkb_keycode_t> low, high;
    for (xkb_keycode_t code = 9; code <= 1023 && low.size() + high.size() < 4 * kMaxSpare; ++code) {
      if (xkb_keymap_key_get_name(km, code)) continue;
      (code < 256 ? low : high).push_back(code);
    }
    for (auto* list : {&low, &high})
      for (xkb_keycode_t c : *list)
        if (spare_.size() < kMaxSpare) spare_.push_back(c);
    // Codes above the keymap's maximum need a higher maximum in the map.
    if (!spare_.empty()) maxSpare_ = *std::max_element(spare_.begin(), spare_.end());
  }

  // The usual keymap text with `extra` keysyms on spare codes.
  std::string withExtra(const std::map<xkb_keysym_t, xkb_keycode_t>& extra) const {
    std::string names, symbols;
    for (auto [sym, code] : extra) {
      char symName[64];
      if (xkb_keysym_get_name(sym, symName, sizeof symName) <= 0) std::snprintf(symName, sizeof symName, "0x%x", sym);
      char key[16];
      std::snprintf(key, sizeof key, "<T%03u>", unsigned(code));
      names += std::string("\t") + key + " = " + std::to_string(code) + ";\n";
      symbols += std::string("\tkey ") + key + " { [ " + symName + " ] };\n";
    }
    std::string text = keymapText_;
    auto after = [&](std::string_view section) -> size_t {
      size_t at = text.find(section);
      if (at == std::string::npos) return std::string::npos;
      at = text.find('\n', at);
      return at == std::string::npos ? at : at + 1;
    };
    if (size_t at = after("xkb_keycodes"); at != std::string::npos) text.insert(at, names);
    if (size_t at = after("xkb_symbols"); at != std::string::npos) text.insert(at, symbols);
    // A spare code above the map's maximum raises it.
    const std::string maxKey = "maximum = ";
    if (size_t at = text.find(maxKey); at != std::string::npos) {
      size_t end = text.find(';', at);
      const long cur = std::strtol(text.c_str() + at + maxKey.size(), nullptr, 10);
      if (end != std::string::npos && cur < long(maxSpare_))
        text.replace(at + maxKey.size(), end - at - maxKey.size(), std::to_string(maxSpare_));
    }
    return text;
  }

  // Hands a keymap to the compositor through a sealed memfd.
  Status upload(const std::string& text) {
    const size_t size = text.size() + 1;  // with its final NUL, as keymaps travel
    int fd = ::memfd_create("tazu-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return fail(Error(std::string("input: memfd: ") + std::strerror(errno)));
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::write(fd, text.c_str() + off, size - off);
      if (n <= 0) {
        ::close(fd);
        return fail(Error(std::string("input: memfd: ") + std::strerror(errno)));
      }
      off += size_t(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    ::close(fd);
    return conn_->flush();
  }

  void sendModifiers() {
    zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
  }

  void shut() {
    if (!conn_) return;
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (seat_) {
      if (wl_seat_get_version(seat_) >= WL_SEAT_RELEASE_SINCE_VERSION) wl_seat_release(seat_);
      else wl_seat_destroy(seat_);
    }
    keyboard_ = nullptr;
    pointer_ = nullptr;
    seat_ = nullptr;
    (void)conn_->roundTrip();
    conn_.reset();
  }

  std::mutex mu_;  // one backend at a time
  std::unique_ptr<Conn> conn_;
  wl_seat* seat_ = nullptr;
  SeatKeymap seatMap_;  // the seat's listener writes here
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  Context ctx_;
  Keymap keymap_;
  State state_;          // what the keys pressed through us hold
  std::string keymapText_;
  std::map<xkb_keysym_t, Stroke> strokes_;
  std::vector<xkb_keycode_t> spare_;
  xkb_keycode_t maxSpare_ = 0;
};

// The devices of each display, while a backend holds them.
std::mutex gDevicesMu;
std::map<std::string, std::weak_ptr<Devices>> gDevices;

class Backend final : public input::Backend {
 public:
  explicit Backend(std::shared_ptr<Devices> d) : d_(std::move(d)) {}

  Status move(int x, int y) override { return with([&] { return d_->move(x, y); }); }
  Status button(int n, bool down) override { return with([&] { return d_->button(n, down); }); }
  Status wheel(int dx, int dy) override { return with([&] { return d_->wheel(dx, dy); }); }
  Status key(const Key& k, bool down) override { return with([&] { return d_->key(k, down); }); }
  Status text(std::string_view s) override { return with([&] { return d_->text(s); }); }
  Status close() override {
    if (!d_) return ok();
    // What this backend sent has reached the compositor before it lets go.
    Status r = with([&] { return d_->roundTrip(); });
    std::lock_guard g(gDevicesMu);
    d_.reset();  // the last one out takes the devices away
    return r;
  }

 private:
  template <class F>
  Status with(F f) {
    if (!d_) return fail("input: the injector is closed");
    std::lock_guard g(d_->mu());
    return f();
  }
  std::shared_ptr<Devices> d_;
};

}  // namespace

Result<std::unique_ptr<input::Backend>> openBackend(const std::string& display) {
  const char* env = std::getenv("WAYLAND_DISPLAY");
  const std::string key = !display.empty() ? display : env ? env : "";
  std::lock_guard g(gDevicesMu);
  std::shared_ptr<Devices> d = gDevices[key].lock();
  if (!d) {
    d = std::make_shared<Devices>();
    if (auto st = d->init(display); !st) return fail(st.error());
    gDevices[key] = d;
  }
  return std::unique_ptr<input::Backend>(std::make_unique<Backend>(std::move(d)));
}

}  // namespace tazu::input::wlroots
