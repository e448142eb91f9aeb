// Remote input: the viewer's mouse, wheel and keyboard as events, and their
// injection into the host's desktop.
//
// An `Event` travels as one JSON object per message on the "input" channel.
// On the host an `Injector` maps its positions onto the monitor being shown
// and hands the result to a platform `Backend`. The injector remembers which
// keys and buttons it pressed, so that `Close` can release them: nothing
// stays held down when the session ends, the monitor changes or control is
// taken away. One injector serves one monitor; the host replaces it when the
// shown monitor changes.
//
// What the injector ignores without an error, because a peer may send it:
// unknown event types, key names not in the key table, buttons other than 0,
// 1 and 2, positions that are not finite numbers, text longer than
// kMaxText bytes. Wheel turns are rounded to whole notches (halves away from
// zero) and limited to kMaxNotches per event and direction, so that one
// message cannot keep the desktop busy.
//
// Threads: Apply and Close may be called from any thread; each runs under
// the injector's lock (the "input" channel's handler and the session's end
// can meet). A backend is used only under that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "capture/capture.h"
#include "input/keys.h"

namespace tazu::input {

// Event types ("t").
inline constexpr std::string_view kMove = "move";
inline constexpr std::string_view kDown = "down";
inline constexpr std::string_view kUp = "up";
inline constexpr std::string_view kWheel = "wheel";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kSas = "sas";

// The longest "text" typed (bytes); longer texts are ignored.
inline constexpr size_t kMaxText = 256;
// The most wheel notches one event turns in each direction.
inline constexpr int kMaxNotches = 64;

// One input event. Every key but "t" is left out of its JSON when it holds
// its zero value.
struct Event {
  std::string Type;   // "t"
  double X = 0;       // "x": fraction of the shown monitor's width, 0 = left edge
  double Y = 0;       // "y": fraction of its height, 0 = top
  int64_t Button = 0; // "b": 0 left, 1 middle, 2 right
  double DX = 0;      // "dx": wheel notches, positive = to the right
  double DY = 0;      // "dy": wheel notches, positive = towards the user (down)
  std::string Code;   // "code": physical key name ("KeyA")
  bool Down = false;  // "down": key pressed
  std::string Text;   // "text": UTF-8 text to type
  bool operator==(const Event&) const = default;
};

Json toJson(const Event& e);
// Fails for anything but an object with a text "t" whose present members
// have their types ("b" a whole number; "x", "y", "dx", "dy" numbers).
Result<Event> eventFromJson(const Json& j);
// One "input" message and back.
std::string encodeEvent(const Event& e);
Result<Event> decodeEvent(std::span<const uint8_t> payload);

// What a platform offers for injection. Positions are absolute desktop
// pixels; wheel turns whole notches.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status move(int x, int y) = 0;
  // `n` in page numbering: 0 left, 1 middle, 2 right.
  virtual Status button(int n, bool down) = 0;
  // The vertical turn first, then the horizontal one.
  virtual Status wheel(int dx, int dy) = 0;
  virtual Status key(const Key& k, bool down) = 0;
  // Types `text` (valid UTF-8 or not: invalid bytes become U+FFFD).
  virtual Status text(std::string_view text) = 0;
  // Gives back what the backend borrowed (its connection, keyboard mapping).
  virtual Status close() = 0;
};

// Asks for the secure attention sequence (Ctrl+Alt+Del) on this computer.
using SecureAttention = std::function<Status()>;

class Injector {
 public:
  // `sas` answers "sas" events; `d` is the monitor positions map onto.
  Injector(const capture::Display& d, std::unique_ptr<Backend> backend, SecureAttention sas);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  const capture::Display& display() const { return d_; }
  // Injects one event; ignored events (see the header) give no error.
  Status Apply(const Event& e);
  // Releases every key, then every button still held, then closes the
  // backend. Release errors are ignored; the backend's close error is the
  // result. Later calls do nothing.
  Status Close();
  // Desktop pixel of the fractions (x, y), each clamped to [0, 1]; 1 maps to
  // the monitor's last column or row.
  std::pair<int, int> point(double x, double y) const;

 private:
  Status applyLocked(const Event& e);

  // The monitor positions map onto; fixed for the injector's life.
  const capture::Display d_;
  const SecureAttention sas_;
  std::mutex mu_;
  std::unique_ptr<Backend> b_;        // guarded by mu_; null once closed
  std::map<std::string, bool> keys_;  // guarded by mu_: last state sent per key name
  std::map<int, bool> buttons_;       // guarded by mu_: last state sent per button
};

// An injector on `d` with this computer's backend (X11: XTEST on a
// connection of its own to $DISPLAY; GNOME on Wayland: Mutter's remote
// desktop, which then also answers "sas" in place of `sas`; wlroots: the
// virtual pointer and keyboard, see wlroots/wlroots.h).
Result<std::unique_ptr<Injector>> Open(const capture::Display& d, SecureAttention sas);

}  // namespace tazu::input
