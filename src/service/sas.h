// Ctrl+Alt+Del and restart for remote viewers.
//
// Only the service, running as root, may reach the X display of whatever
// session is active; a background instance asks it over a UNIX socket
// (/run/tazu-remote/sas). The exchange: the client connects and writes the
// request byte (1: Ctrl+Alt+Del); the server presses Ctrl+Alt+Delete on the
// active session's display and writes one byte back: 1 when it sent the
// keys, 0 when it refused (another user, no active session, a malformed
// request, or keys that could not be sent). Then it closes the connection.
//
// Every local user may connect, so nobody may keep the server from the
// active user: the client's user (the socket's peer credentials) is checked
// at once against the user of seat0's active session, without a round trip
// to logind, and another user's connection is answered 0 and closed before
// anything is read. Connections of the active user are served side by side,
// each given a second to send its byte.
//
// The request byte 2 asks, the same way, for the computer to be restarted.
// The background instance runs in the service's own control group, outside
// the user's session, so logind would not let it restart the computer
// itself; the service does it for the user of the active session, but only
// when the instance the service started asks: not for any other process of
// that user, which can ask logind itself under the system's own policy.
//
// Refusals are logged once per user and minute (on the server's clock),
// the next line saying how many more there were meanwhile.
//
// Threads: serve() blocks on its caller's thread until `stop`. RequestSas
// may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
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
  // Whether process `pid` (of the active session's user) is the
  // background instance, the only one granted a restart. By default: a
  // child of this process, which in the service only the supervisor
  // starts.
  std::function<bool(pid_t)> fromInstance;
  // For the refusal log's minutes.
  Clock& clock = Clock::real();
};

// How long a connection of the active user is given to send its request.
inline constexpr Duration kSasRequestLimit = std::chrono::seconds(1);
// Refusals of one user are logged at most once in this time.
inline constexpr Duration kRefusalLogWindow = std::chrono::minutes(1);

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
  struct Client {
    int fd = -1;
    ucred cred{};
    Instant deadline;
  };
  struct Refusals {
    Instant since;   // when the last line was logged
    uint64_t more = 0;  // refusals not logged since
  };
  // The first check of a new connection: false when it was refused.
  bool admit(const Client& c);
  // The answer to the request a client sent.
  unsigned char answer(const Client& c);
  void refuse(uid_t uid, const std::string& line);

  SasOptions o_;
  int fd_ = -1;
  std::map<uid_t, Refusals> refusals_;  // on serve()'s thread only
};

}  // namespace tazu::service
