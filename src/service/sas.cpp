/*
 * Carries one-byte requests for Ctrl+Alt+Del or a restart over a UNIX socket, with the client and
 * the server side both here. The client connects, sends its byte and waits for a one-byte answer,
 * trying again while the server's queue is full. The server must have gone through listen() before
 * serve(), which takes one client at a time and passes it to answer(). That compares the user the
 * kernel reports for the connection with the user of the active session, and only then acts
 * through the functions in the options.
 */
#include "service/sas.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"

namespace tazu::service {
namespace {

constexpr int kBusyAttempts = 10;
constexpr Duration kBusyPause = std::chrono::milliseconds(100);
// How long the server waits for a client's request byte, and a client for
// the answer (the keys go through the X server meanwhile).
constexpr int kRequestLimitMs = 2000;
constexpr int kAnswerLimitMs = 10000;

std::string sysText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path must leave room for its terminating null, so one exactly as long as sun_path is
  // refused rather than cut short.
  if (p.empty() || p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Waits up to `ms` for `fd` to become readable; false on time-out.
bool readable(int fd, int ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  // A hang-up also counts as readable; the recv that follows then returns 0 or an error, and its
  // caller sees that no byte came.
  return rc > 0;
}

}  // namespace

// ------------------------------------------------------------------ client

namespace {

// One request to the service: kSasNoService when none listens, kSasRefused
// for every other failure.
Status ask(const std::filesystem::path& socket, unsigned char request, Clock& clock) {
  sockaddr_un addr{};
  if (!fillAddress(socket, addr)) return fail(Error(std::string(kSasNoService)));
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    if (attempt > 0) sleepFor(clock, kBusyPause);
    // Non-blocking, so that connect to a full queue fails at once with EAGAIN and the loop can
    // pause and retry; a blocking connect would wait in the kernel instead.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error(std::string(kSasRefused)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EAGAIN) continue;  // the server's queue is full: it is busy
      return fail(Error(std::string(kSasNoService)));
    }
    bool yes = false;
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (::send(fd, &request, 1, MSG_NOSIGNAL) == 1 && readable(fd, kAnswerLimitMs)) {
      // There is room for two bytes so that an answer that is too long shows up as n == 2 and is
      // not taken for a yes.
      unsigned char reply[2];
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      yes = n == 1 && reply[0] == 1;
    }
    ::close(fd);
    if (yes) return ok();
    return fail(Error(std::string(kSasRefused)));
  }
  return fail(Error(std::string(kSasRefused)));
}

}  // namespace

Status RequestSas(const std::filesystem::path& socket, Clock& clock) { return ask(socket, kSasRequest, clock); }

Status RequestRestart(const std::filesystem::path& socket, const std::function<Status()>& direct, Clock& clock) {
  // Any failure leads to `direct`, including an answer that did not come in time.
  if (ask(socket, kRestartRequest, clock)) return ok();
  return direct();
}

// ------------------------------------------------------------------ server

SasServer::SasServer(SasOptions opts) : o_(std::move(opts)) {
  if (!o_.log) o_.log = [](std::string_view line) { logLine(line); };
}

SasServer::~SasServer() {
  // fd_ is set only at the end of a successful listen(), so an object that never listened does not
  // remove a socket that belongs to another.
  if (fd_ >= 0) {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(o_.socket, ec);
  }
}

Status SasServer::listen() {
  sockaddr_un addr{};
  if (!fillAddress(o_.socket, addr)) return fail(Error("service: the socket's path is too long"));
  const std::filesystem::path dir = o_.socket.parent_path();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error(sysText("service: " + dir.string())));
  // Whatever is in the way is replaced, but only a socket: never a file
  // someone put there.
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path is refused as well, even one that
  // points to a socket.
  if (::lstat(o_.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Error("service: " + o_.socket.string() + " is not a socket"));
    ::unlink(o_.socket.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error(sysText("service: socket")));
  const mode_t old = ::umask(0);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(o_.socket.c_str(), 0666) != 0 || ::listen(fd, 4) != 0) {
    // The text is built before close, which could change errno.
    Error e(sysText("service: " + o_.socket.string()));
    ::close(fd);
    return fail(e);
  }
  fd_ = fd;
  return ok();
}

void SasServer::serve(std::stop_token stop) {
  if (fd_ < 0) return;
  // The poll below has no time limit; a stop request writes to this eventfd to wake it. If stop
  // was requested already, the callback runs as soon as it is constructed.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return;
  std::stop_callback onStop(stop, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // This runs on the serving thread, so a client that sends nothing holds up the others for
    // about two seconds. Those queue up, and once the queue is full their connect gets EAGAIN.
    const unsigned char a = answer(client);
    (void)::send(client, &a, 1, MSG_NOSIGNAL);
    ::close(client);
  }
  ::close(wake);
}

unsigned char SasServer::answer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;

  // The request: exactly the one request byte (checked after the user, so
  // that every connection of another user is logged).
  bool wellFormed = false;
  unsigned char req[2] = {0, 0};
  if (readable(fd, kRequestLimitMs)) {
    // As on the client side, the second byte of room exposes a request that is too long.
    const ssize_t n = ::recv(fd, req, sizeof req, MSG_DONTWAIT);
    wellFormed = n == 1 && (req[0] == kSasRequest || req[0] == kRestartRequest);
  }
  const bool restart = wellFormed && req[0] == kRestartRequest;
  // A malformed request is logged under this name too, since `restart` is then false.
  const std::string what = restart ? "Restart" : "Ctrl+Alt+Del";

  auto active = o_.sessions.active();
  // A failed lookup and a lookup that finds no session are refused alike.
  if (!active || !*active) {
    o_.log(what + " refused for user " + std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) +
           "): no graphical session is active.");
    return 0;
  }
  const ActiveSession& s = **active;
  // The user IDs must be equal, so even root is refused while another user's session is active.
  if (cred.uid != s.uid) {
    o_.log(what + " refused for user " + std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) +
           "): only " + s.user + ", the user of the active session, may ask.");
    return 0;
  }
  // Reached only for the session's own user, whose malformed request gets 0 without a log line.
  if (!wellFormed) return 0;
  if (restart) {
    o_.log("Restarting the computer, as " + s.user + " asked (pid " + std::to_string(cred.pid) + ").");
    if (auto st = o_.restart(); !st) {
      o_.log("The computer could not be restarted: " + st.error().text());
      return 0;
    }
    return 1;
  }
  if (auto st = o_.send(s); !st) {
    o_.log("Ctrl+Alt+Del could not be sent to display " + s.display + ": " + st.error().text());
    return 0;
  }
  return 1;
}

}  // namespace tazu::service
