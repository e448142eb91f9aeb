/*
 * The socket name is the lock itself: bind lets one process hold it, and EADDRINUSE tells a later
 * start that somebody does. claim tries bind first and turns to notify only when the name is
 * taken; notify then connects, checks the peer's uid and trades one byte each way. The holder has
 * to watch fd() and call accept, since a second start that gets no answer ends in an error, not in
 * Outcome::Notified.
 */
#include "window/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tazu::window {
namespace {

constexpr char kNotice = 'P';  // "present your window"
constexpr char kAnswer = 'K';
constexpr int kWaitMs = 2000;

// FNV-1a: a stable digest of the settings folder's path, so the name stays
// the same from one start to the next.
uint64_t digest(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    // The product wraps modulo 2^64, which is well defined for unsigned types.
    h *= 1099511628211ull;
  }
  return h;
}

socklen_t address(const std::string& name, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The leading NUL takes one byte of sun_path, so a longer name is cut to the bytes that remain.
  const size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);  // sun_path[0] = 0: abstract
  // An abstract name is exactly as long as this length says, trailing zeros included, so bind and
  // connect must both pass the same value: a 20-byte name gives offset + 1 + 20.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool peerIsMe(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, kWaitMs);
    // A signal restarts the wait with the full kWaitMs.
    if (r < 0 && errno == EINTR) continue;
    // A timeout (0) and a hang-up without the wanted event both count as false.
    return r > 0 && (p.revents & events);
  }
}

// Tells the holder of `name` that a second window was started.
Result<bool> notify(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error(std::string("window: socket: ") + std::strerror(errno)));
  sockaddr_un a;
  const socklen_t len = address(name, a);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED) return false;  // gone in between: try to take it
    return fail(Error(std::string("window: connect: ") + std::strerror(e)));
  }
  if (!peerIsMe(fd)) {
    ::close(fd);
    return fail(Error("window: the instance lock is held by another user"));
  }
  char c = kNotice;
  bool answered = false;
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send; without it SIGPIPE would
  // end the process.
  if (::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && waitFor(fd, POLLIN))
    answered = ::recv(fd, &c, 1, 0) == 1 && c == kAnswer;
  ::close(fd);
  if (!answered) return fail(Error("window: the running window did not answer"));
  return true;
}

}  // namespace

std::string instanceName(std::string_view id, unsigned uid, const std::filesystem::path& dir) {
  // Normalised as text only, without reading the disk: "/a/./b/" becomes "/a/b/", and the loop
  // below drops the last slash, so both spellings share one digest. The root "/" stays.
  std::string path = dir.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest(path)));
  return std::string(id) + "-" + std::to_string(uid) + "-" + hex;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>> InstanceLock::claim(
    const std::string& name) {
  // Two rounds: a holder that exits between our bind and connect frees the
  // name for the second.
  for (int round = 0; round < 2; ++round) {
    // Non-blocking, so accept returns at once when the connection has gone by the time it is
    // called.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error(std::string("window: socket: ") + std::strerror(errno)));
    sockaddr_un a;
    const socklen_t len = address(name, a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      if (::listen(fd, 8) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(Error(std::string("window: listen: ") + std::strerror(e)));
      }
      return std::pair{Outcome::First, std::unique_ptr<InstanceLock>(new InstanceLock(fd))};
    }
    const int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return fail(Error(std::string("window: bind: ") + std::strerror(e)));
    auto told = notify(name);
    if (!told) return fail(told.error());
    // A false answer means the holder refused the connection, so the loop goes round and binds
    // again.
    if (*told) return std::pair{Outcome::Notified, std::unique_ptr<InstanceLock>()};
  }
  return fail(Error("window: the instance lock could not be taken"));
}

bool InstanceLock::accept() {
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  bool ok = false;
  char b = 0;
  // The uid is checked before a byte is read, and waitFor bounds the recv on this socket, which
  // does not inherit SOCK_NONBLOCK.
  if (peerIsMe(c) && waitFor(c, POLLIN) && ::recv(c, &b, 1, 0) == 1 && b == kNotice) {
    b = kAnswer;
    ok = ::send(c, &b, 1, MSG_NOSIGNAL) == 1;
  }
  ::close(c);
  return ok;
}

}  // namespace tazu::window
