// A connection to a Wayland compositor, for every package that talks to a
// wlroots desktop (capture here, input and the clipboard beside it).
//
// A Conn is one wl_display connection with its registry. It keeps the list
// of globals and of outputs (each wl_output with its xdg_output: name,
// position and size in the layout) current while events are dispatched, so
// outputs added or removed while it runs show up in outputs() after the
// next wait. It is used by one thread at a time; every package that needs a
// compositor makes its own.
//
// No call here waits on the compositor for longer than it is told to: round
// trips are bounded by kReplyLimit, and wait() by the caller's deadline. A
// compositor that stops answering fails like one that went away.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace tazu::capture::wlroots {

// The longest wait for the compositor in a round trip.
inline constexpr std::chrono::milliseconds kReplyLimit{2000};

struct Global {
  uint32_t name = 0;  // the registry's number for it
  std::string interface;
  uint32_t version = 0;
};

// One output of the layout.
struct Output {
  uint32_t global = 0;           // registry name of its wl_output
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;              // "HEADLESS-1", "DP-2": from xdg_output, else wl_output
  int x = 0, y = 0;              // logical position in the layout
  int width = 0, height = 0;     // logical size (xdg_output), else the current mode
  int modeWidth = 0, modeHeight = 0;  // the current mode, in pixels
  bool logicalSize = false;      // width/height came from xdg_output
};

class Conn {
 public:
  // Connects to `display` (a socket name or absolute path), or to
  // $WAYLAND_DISPLAY when it is empty, and reads the globals and outputs.
  // `who` starts error texts ("capture", "input", "clipboard").
  static Result<std::unique_ptr<Conn>> open(std::string_view who, const std::string& display = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  wl_display* display() const { return d_; }
  const std::vector<Global>& globals() const { return globals_; }
  // Whether the compositor offers `interface`.
  bool has(std::string_view interface) const;
  // Binds the first global named like `iface` at min(offered, maxVersion);
  // null when it is not offered. `*version` gets the version bound.
  void* bind(const wl_interface* iface, uint32_t maxVersion, uint32_t* version = nullptr);
  // The outputs in the order the compositor announced them (the first is
  // the primary). Pointers stay valid until the output is removed.
  std::vector<const Output*> outputs() const;
  // The output with registry name `global`, or null once it was removed.
  const Output* output(uint32_t global) const;
  // The first wl_seat, bound once.
  wl_seat* seat();

  // Flushes, then waits until the compositor has handled everything sent so
  // far and its answers are dispatched (bounded by kReplyLimit).
  Status roundTrip();
  // Dispatches events as they come until `done()` holds (true), or until
  // `left()` is no longer positive (false). `left()` is asked after every
  // batch; on a test clock pass `slice` so the wait looks again every
  // millisecond instead of sleeping the whole span. A readable `wakeFd`
  // (another thread's nudge) also ends the wait with false.
  Result<bool> wait(const std::function<bool()>& done, const std::function<Duration()>& left, bool slice = false,
                    int wakeFd = -1);
  // Sends what is queued; fails once the connection broke.
  Status flush();
  // Sends what is queued and dispatches whatever has arrived, without
  // waiting.
  Status pump();
  // Fails once the connection broke (a protocol error, the compositor went away).
  Status alive() const;

 private:
  explicit Conn(std::string who) : who_(std::move(who)) {}
  Status lost() const;
  void addOutput(uint32_t name, uint32_t version);
  void watchXdg(Output& o);

  static void onGlobal(void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* r, uint32_t name);

  const std::string who_;
  wl_display* d_ = nullptr;
  wl_registry* registry_ = nullptr;
  zxdg_output_manager_v1* xdgManager_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::vector<Global> globals_;
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace tazu::capture::wlroots
