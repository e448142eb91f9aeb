#include "service/sas.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace tazu::service {
namespace {

constexpr int kBusyAttempts = 10;
constexpr Duration kBusyPause = std::chrono::milliseconds(100);
// How long a client waits for the answer (the keys go through the X server
// meanwhile).
constexpr int kAnswerLimitMs = 10000;
constexpr long long kRequestLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kSasRequestLimit).count();
// Connections of the active user served at once.
constexpr size_t kMaxClients = 32;

Instant steadyNow() { return Clock::real().now(); }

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
  if (::lstat(o_.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Error("service: " + o_.socket.string() + " is not a socket"));
    ::unlink(o_.socket.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error(sysText("service: socket")));
  const mode_t old = ::umask(0);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(o_.socket.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Error e(sysText("service: " + o_.socket.string()));
    ::close(fd);
    return fail(e);
  }
  fd_ = fd;
  return ok();
}

namespace {

// The parent of process `pid`, from /proc; 0 when it can't be read.
pid_t parentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(buf, static_cast<size_t>(n));
  // "pid (name) state ppid ...": the name may hold anything, so the fields
  // are counted from its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return 0;
  const std::string rest(stat.substr(close + 4));
  return static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
}

void closeClient(int fd, unsigned char answer) {
  (void)::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// An eventfd that outlives the stop callback writing to it.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SasServer::serve(std::stop_token stop) {
  if (fd_ < 0) return;
  const WakeFd wake;
  if (wake.fd < 0) return;
  // Declared after `wake`, so it is gone (and has finished running on
  // another thread) before the descriptor is closed.
  std::stop_callback onStop(stop, [fd = wake.fd] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  std::vector<Client> clients;
  std::vector<pollfd> p;
  while (!stop.stop_requested()) {
    p.assign({{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake.fd, .events = POLLIN, .revents = 0}});
    // New connections wait while the active user has as many pending as
    // this; the backlog holds them meanwhile.
    if (clients.size() >= kMaxClients) p[0].events = 0;
    Instant first = Instant::max();
    for (const auto& c : clients) {
      p.push_back({.fd = c.fd, .events = POLLIN, .revents = 0});
      first = std::min(first, c.deadline);
    }
    int waitMs = -1;
    if (!clients.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - steadyNow()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, kRequestLimitMs));
    }
    if (::poll(p.data(), p.size(), waitMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;

    // Requests that came, and clients that stayed silent too long.
    const Instant now = steadyNow();
    size_t kept = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      const Client& c = clients[i];
      if (p[i + 2].revents) {
        closeClient(c.fd, answer(c));
      } else if (now >= c.deadline) {
        closeClient(c.fd, 0);
      } else {
        clients[kept++] = c;
      }
    }
    clients.resize(kept);

    if (!(p[0].revents & POLLIN)) continue;
    while (clients.size() < kMaxClients) {
      Client c;
      c.fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c.fd < 0) break;
      socklen_t len = sizeof c.cred;
      if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &c.cred, &len) != 0 || !admit(c)) {
        closeClient(c.fd, 0);
        continue;
      }
      c.deadline = steadyNow() + kSasRequestLimit;
      clients.push_back(c);
    }
  }
  for (const auto& c : clients) closeClient(c.fd, 0);
}

void SasServer::refuse(uid_t uid, const std::string& line) {
  const Instant now = o_.clock.now();
  auto [it, fresh] = refusals_.try_emplace(uid);
  Refusals& r = it->second;
  if (!fresh && now - r.since < kRefusalLogWindow) {
    ++r.more;
    return;
  }
  std::string text = line;
  if (r.more > 0)
    text += " (" + std::to_string(r.more) + " more refusal" + (r.more == 1 ? "" : "s") +
            " for this user since the last line)";
  r = Refusals{.since = now, .more = 0};
  o_.log(text);
  // Users whose last line is a window old and who were not refused since
  // need no record.
  if (refusals_.size() > 256)
    std::erase_if(refusals_, [&](const auto& e) { return e.second.more == 0 && now - e.second.since >= kRefusalLogWindow; });
}

bool SasServer::admit(const Client& c) {
  // What is asked, when it already came; it is not waited for.
  unsigned char req = 0;
  const bool sent = ::recv(c.fd, &req, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  const std::string what = sent && req == kRestartRequest ? "Restart" : sent && req == kSasRequest ? "Ctrl+Alt+Del" : "A request";
  const auto user = o_.sessions.activeUser();
  if (!user) {
    refuse(c.cred.uid, what + " refused for user " + std::to_string(c.cred.uid) + " (pid " +
                           std::to_string(c.cred.pid) + "): no graphical session is active.");
    return false;
  }
  if (*user != c.cred.uid) {
    refuse(c.cred.uid, what + " refused for user " + std::to_string(c.cred.uid) + " (pid " +
                           std::to_string(c.cred.pid) + "): only the user of the active session may ask.");
    return false;
  }
  return true;
}

unsigned char SasServer::answer(const Client& c) {
  const ucred& cred = c.cred;
  // The request: exactly the one request byte.
  unsigned char req[2] = {0, 0};
  const ssize_t n = ::recv(c.fd, req, sizeof req, MSG_DONTWAIT);
  const bool wellFormed = n == 1 && (req[0] == kSasRequest || req[0] == kRestartRequest);
  if (!wellFormed) return 0;
  const bool restart = req[0] == kRestartRequest;
  const std::string what = restart ? "Restart" : "Ctrl+Alt+Del";
  const std::string who = " refused for user " + std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) + ")";

  auto active = o_.sessions.active();
  if (!active || !*active) {
    refuse(cred.uid, what + who + ": no graphical session is active.");
    return 0;
  }
  const ActiveSession& s = **active;
  if (cred.uid != s.uid) {
    refuse(cred.uid, what + who + ": only " + s.user + ", the user of the active session, may ask.");
    return 0;
  }
  if (restart) {
    const bool instance = o_.fromInstance ? o_.fromInstance(cred.pid) : parentOf(cred.pid) == ::getpid();
    if (!instance) {
      refuse(cred.uid, what + who + ": only the background instance the service started may ask.");
      return 0;
    }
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
