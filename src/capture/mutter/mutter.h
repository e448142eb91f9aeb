// GNOME's Wayland desktop through Mutter's own D-Bus API: the monitors from
// its display configuration, pictures through a screen cast, input and the
// clipboard through a remote-desktop session.
//
// A `Session` is one remote-desktop session with a screen cast recording
// every monitor (each recording is a PipeWire node); capture, input and the
// clipboard of an instance share it. Shared() hands out the live one and
// makes a new one when there is none, when the compositor closed it, or when
// it lacks a monitor asked for (one added since). It ends when its last user
// lets go. Mutter shows no consent dialog for this API: it is the path for
// unattended access.
//
// Each Session talks to the bus through a private connection and runs a
// thread of its own for the bus's signals (stream nodes, the session's end,
// the clipboard's). The compositor going away — its bus name losing its
// owner, the session closed, the connection lost — marks the session closed;
// everything that uses it then fails with kDesktopGone instead of waiting.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "capture/capture.h"

namespace tazu::capture::mutter {

inline constexpr std::string_view kDesktopGone = "capture: the desktop session has ended";

// The monitors in enumeration order (left to right, then top to bottom),
// named by that order; the primary is not moved.
Result<std::vector<Display>> listMonitors(GDBusConnection* c);
// listMonitors on a short-lived connection of its own.
Result<std::vector<Display>> displays();

// The fields of GetCurrentState's answer that make a monitor list (pure, for
// tests): `state` has the method's out type.
Result<std::vector<Display>> monitorsFromState(GVariant* state);

class Session {
 public:
  // One recorded monitor.
  struct Stream {
    Display d;          // as it was when the session started
    std::string path;   // the stream's object path (input's pointer target)
    uint32_t node = 0;  // its PipeWire node
  };

  static Result<std::shared_ptr<Session>> Shared(const std::string& connector = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The recording of `connector`, or nothing when the session lacks it.
  std::optional<Stream> stream(const std::string& connector) const;
  bool closed() const;

  // A method of the remote-desktop session; `args` may be floating (it is
  // consumed). Fails with kDesktopGone once closed.
  Result<GVariant*> call(const char* method, GVariant* args);
  // A method answering one file descriptor, which the caller then owns.
  Result<int> callFd(const char* method, GVariant* args);

  // True for the first caller only: who sends the session's first input
  // event (which the compositor drops while it makes its devices).
  bool claimFirstInput() { return !inputUsed_.exchange(true); }

  // The clipboard's signals, called on the session's signal thread; set
  // once, before EnableClipboard.
  struct ClipboardHooks {
    std::function<void(GVariant* options)> ownerChanged;
    std::function<void(const std::string& mime, uint32_t serial)> transfer;
  };
  void setClipboardHooks(ClipboardHooks h);

 private:
  Session() = default;
  static Result<std::shared_ptr<Session>> make();
  void markClosed();
  static void onSignal(GDBusConnection*, const char* sender, const char* path, const char* iface,
                       const char* signal, GVariant* params, void* self);
  static void onConnClosed(GDBusConnection*, gboolean, GError*, void* self);

  GDBusConnection* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  std::jthread thread_;
  std::vector<unsigned> subs_;
  std::atomic<bool> inputUsed_{false};
  std::string rdPath_;   // the remote-desktop session object
  std::string scPath_;   // the screen-cast session object

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Stream> streams_;  // guarded by mu_ (node filled in by the signal thread)
  bool closed_ = false;          // guarded by mu_
  ClipboardHooks clip_;          // guarded by mu_
};

// A picture source on `d` through the shared session.
Result<std::unique_ptr<Source>> open(const Display& d, const OpenOptions& opts);

}  // namespace tazu::capture::mutter
