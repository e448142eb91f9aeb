// Ctrl+Alt+Del and restart for remote viewers.
//
// Only the service, running as root, may reach the X display of whatever
// session is active; a background instance asks it over a UNIX socket
// (/run/tazu-remote/sas). The exchange: the client connects and writes the
// request byte (1: Ctrl+Alt+Del); the server checks the client's user from
// the socket's peer credentials against the user of the active session,
// presses Ctrl+Alt+Delete on the session's display, and writes one byte
// back: 1 when it sent the keys, 0 when it refused (another user, no active
// session, a malformed request, or keys that could not be sent). Then it
// closes the connection. Clients are served one at a time.
//
// The request byte 2 asks, the same way, for the computer to be restarted.
// The background instance runs in the service's own control group, outside
// the user's session, so logind would not let it restart the computer
// itself; the service does it for the user of the active session.
//
// Every refusal of another user is logged with that user's ID and process.
//
// Threads: serve() blocks on its caller's thread until `stop`. RequestSas
// may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "service/service.h"
#include "service/sessions.h"

namespace tazu::service {

inline constexpr const char* kSasSocket = "/run/tazu-remote/sas";
inline constexpr unsigned char kSasRequest = 1;
inline constexpr unsigned char kRestartRequest = 2;

// What a viewer is told when the keys could not be sent.
inline constexpr std::string_view kSasNoService =
    "Ctrl+Alt+Del needs unattended access on the remote computer.";
inline constexpr std::string_view kSasRefused = "Windows did not let Tazu Remote send Ctrl+Alt+Del.";

// The client side: asks the service at `socket` for Ctrl+Alt+Del and waits
// for its answer. kSasNoService when no service listens there; kSasRefused
// when it refused, answered anything but 1, or stayed busy for 10 attempts
// 100 ms apart (on `clock`).
Status RequestSas(const std::filesystem::path& socket = kSasSocket, Clock& clock = Clock::real());

// Restarts the computer: asks the service at `socket`, and where none
// listens or it refuses, calls `direct` (logind, as this process), whose
// error is then the result.
Status RequestRestart(const std::filesystem::path& socket = kSasSocket,
                      const std::function<Status()>& direct = RestartComputer, Clock& clock = Clock::real());

// Presses and releases Ctrl+Alt+Delete on the X display of `s` through
// XTEST, with its X authority.
Status sendCtrlAltDel(const ActiveSession& s);

struct SasOptions {
  SessionSource& sessions;
  std::filesystem::path socket = kSasSocket;
  // How the keys are sent to an accepted session.
  std::function<Status(const ActiveSession&)> send = sendCtrlAltDel;
  // How the computer is restarted for the active session's user.
  std::function<Status()> restart = RestartComputer;
  std::function<void(std::string_view)> log;
};

class SasServer {
 public:
  explicit SasServer(SasOptions opts);
  ~SasServer();
  SasServer(const SasServer&) = delete;
  SasServer& operator=(const SasServer&) = delete;

  // Makes the socket: its folder (0755) when missing, a stale socket
  // replaced, the socket itself open to every local user (0666); who is
  // answered is decided per request.
  Status listen();
  // Answers clients until `stop`. Call after listen() succeeded.
  void serve(std::stop_token stop);

 private:
  unsigned char answer(int fd);

  SasOptions o_;
  int fd_ = -1;
};

}  // namespace tazu::service
