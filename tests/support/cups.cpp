/*
 * Builds a throwaway cupsd installation, starts it and waits until its socket answers. The
 * constructor goes in a fixed order: root and program checks, folders, two configuration files,
 * the process, then polling. It reports failure through error_ and does not throw for it, so look
 * at error() before printing. CUPS_SERVER belongs to the whole process and is cleared by each
 * destructor, so keep one instance alive at a time.
 */
#include "support/cups.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tazu::test {

namespace fs = std::filesystem;

namespace {

bool canConnect(const fs::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct supplies the final null byte. On Linux sun_path has 108 bytes, so the socket
  // path must fit in 107.
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

CupsServer::CupsServer() {
  if (::geteuid() != 0) {
    error_ = "cupsd needs root";
    return;
  }
  // /usr/sbin is often not on the PATH of a shell, hence the second look by full path.
  if (!haveProgram("cupsd") && !fs::exists("/usr/sbin/cupsd")) {
    error_ = "cupsd is not installed";
    return;
  }
  const fs::path d = tmp_.path();
  // The filters run as the unprivileged user "lp": the folders they
  // pass through must be reachable for it.
  ::chmod(d.c_str(), 0755);
  for (const char* sub : {"root", "spool", "cache", "state", "log"}) fs::create_directories(d / sub);
  // Mode 01777 lets filters of any user create files here, while the sticky bit stops them from
  // removing each other's.
  fs::create_directories(d / "tmp");
  ::chmod((d / "tmp").c_str(), 01777);
  const fs::path sock = d / "cups.sock";
  spit(d / "root/cupsd.conf",
       "Listen " + sock.string() +
           "\nBrowsing No\nWebInterface No\nLogLevel info\nDefaultAuthType None\n"
           "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
           "<Policy default>\nJobPrivateAccess all\nJobPrivateValues none\n"
           "SubscriptionPrivateAccess all\nSubscriptionPrivateValues none\n"
           "<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n");
  spit(d / "root/cups-files.conf",
       "ServerRoot " + (d / "root").string() + "\nRequestRoot " + (d / "spool").string() +
           "\nCacheDir " + (d / "cache").string() + "\nStateDir " + (d / "state").string() +
           "\nTempDir " + (d / "tmp").string() + "\nAccessLog " + (d / "log/access_log").string() +
           "\nErrorLog " + (d / "log/error_log").string() + "\nPageLog " + (d / "log/page_log").string() +
           "\nSystemGroup root\n");
  std::string cupsd = haveProgram("cupsd") ? "cupsd" : "/usr/sbin/cupsd";
  // With -f cupsd stays in the foreground, so the pid held by cupsd_ is the scheduler itself and
  // running() and stop() act on it.
  cupsd_ = std::make_unique<Process>(Process::Options{
      .args = {cupsd, "-f", "-c", (d / "root/cupsd.conf").string(), "-s", (d / "root/cups-files.conf").string()}});
  ::setenv("CUPS_SERVER", sock.c_str(), 1);
  // Generous: the machine may be busy compiling.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!canConnect(sock)) {
    // Checked on each round so that a rejected configuration is reported at once and not after 60
    // seconds.
    if (!cupsd_->running()) {
      error_ = "cupsd stopped: " + cupsd_->err() + log();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "cupsd did not start listening: " + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CupsServer::~CupsServer() {
  // Null when the constructor gave up before starting the scheduler.
  if (cupsd_) cupsd_->stop();
  ::unsetenv("CUPS_SERVER");
}

std::string CupsServer::log() const { return slurp(tmp_.path() / "log/error_log"); }

}  // namespace tazu::test
