/*
 * Drives the kernel's network namespaces, directly with unshare() for the calling thread and
 * through the ip and nft commands for a Lab. Each lab host gets a veth pair whose far end is
 * plugged into the bridge br0 in the switch namespace. Setup commands go through must(), which
 * turns a non-zero exit code into an exception, and created_ records what the destructor has to
 * delete.
 */
#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::test {

namespace {

void must(const std::vector<std::string>& args) {
  std::string out;
  if (int rc = run(args, &out); rc != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += a + " ";
    throw std::runtime_error(cmd + "failed (" + std::to_string(rc) + "): " + out);
  }
}

}  // namespace

void isolateNetwork() {
  // If the lambda throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNET) != 0)
      throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    // Opened after unshare(), because a socket stays tied to the namespace it was created in.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket for lo");
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that IFF_UP is added to them and the others are kept.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    if (!up) throw std::runtime_error(std::string("bringing lo up: ") + std::strerror(errno));
  });
}

Lab::Lab() {
  static std::atomic<int> counter{0};
  // Process 4321 names its first lab's switch "tz4321-1-sw"; the counter keeps several labs in one
  // process apart.
  prefix_ = "tz" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-";
  const std::string sw = prefix_ + "sw";
  must({"ip", "netns", "add", sw});
  created_.push_back(sw);
  must({"ip", "-n", sw, "link", "set", "lo", "up"});
  must({"ip", "-n", sw, "link", "add", "br0", "type", "bridge"});
  must({"ip", "-n", sw, "link", "set", "br0", "up"});
}

Lab::~Lab() {
  // Uses run() and not must(): a destructor must not throw, and one failed removal should not keep
  // the rest from being tried.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) test::run({"ip", "netns", "del", *it});
}

std::string Lab::ns(const std::string& name) const { return prefix_ + name; }

// The name "sw" is taken by the switch. The namespace is recorded as soon as it exists, so the
// destructor removes it even if a later step throws.
void Lab::addHost(const std::string& name, const std::string& cidr) {
  const std::string n = ns(name), sw = prefix_ + "sw";
  must({"ip", "netns", "add", n});
  created_.push_back(n);
  must({"ip", "-n", n, "link", "set", "lo", "up"});
  // Interface names are per namespace, so the switch side is named after the host.
  const std::string port = "p-" + name.substr(0, 12);
  // Linux limits interface names to 15 characters; "p-" plus 12 makes 14. Host names in one lab
  // must therefore differ within their first 12 characters. Both ends are created straight inside
  // their namespaces, so neither appears in the caller's.
  must({"ip", "link", "add", "eth0", "netns", n, "type", "veth", "peer", "name", port, "netns", sw});
  must({"ip", "-n", sw, "link", "set", port, "master", "br0", "up"});
  must({"ip", "-n", n, "addr", "add", cidr, "dev", "eth0"});
  must({"ip", "-n", n, "link", "set", "eth0", "up"});
}

std::vector<std::string> Lab::wrap(const std::string& name, std::vector<std::string> args) const {
  std::vector<std::string> out = {"ip", "netns", "exec", ns(name)};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int Lab::run(const std::string& name, std::vector<std::string> args, std::string* out) const {
  // Qualified because a plain run would find this member function.
  return test::run(wrap(name, std::move(args)), out);
}

// nft has finished reading when must() returns, so the file can go with dir; the loaded rules stay
// in the host's namespace.
void Lab::nft(const std::string& name, const std::string& rules) const {
  TempDir dir;
  spit(dir / "rules.nft", rules);
  must(wrap(name, {"nft", "-f", (dir / "rules.nft").string()}));
}

}  // namespace tazu::test
