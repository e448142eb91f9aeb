// A whole Debian computer for tests, booted with a real systemd (PID 1,
// logind, polkit, LightDM on Xvfb) by systemd-nspawn: see the script
// tests/support/container, which makes the root once and keeps it under
// $HOME/.cache.
//
// The machine sits behind a bridge in this process's network namespace,
// which must be one of the test's own (isolateNetwork() first): the
// machine is 10.250.0.2, this process 10.250.0.1 on the bridge. The build
// folder is bound read-only at /opt/tazu-build (program()), so the machine
// runs this build's programs. The user "alice" is logged in on the login screen at
// each boot.
//
//   test::Machine::prepare();     // the root's tarball, while the mirror is reachable
//   test::isolateNetwork();
//   test::Machine m;              // unpacked, booted, running
//   m.run({"systemctl", "is-active", "tazu-remote"}, &out);
//   m.run({"systemctl", "reboot"}); m.waitBooted(old PID 1);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tazu::test {

class Machine {
 public:
  static constexpr const char* kAddress = "10.250.0.2";
  static constexpr const char* kBridgeAddress = "10.250.0.1";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "alice-password-1";
  // Where the machine sees the build folder.
  static constexpr const char* kBuild = "/opt/tazu-build";

  // The path in the machine of the build's file `relative` ("src/app/tazu-remote").
  static std::string program(const std::string& relative) { return std::string(kBuild) + "/" + relative; }

  // Makes sure the root's tarball is in the cache (making it from the
  // mirror apt uses when it is not): call it before the test isolates its
  // network. Throws std::runtime_error when it can't.
  static void prepare();

  // Unpacks the root from the cache into memory, boots it and waits until systemd says
  // it is running. Throws std::runtime_error (with what it saw) when any
  // step fails or prepare() was not called.
  Machine();
  // Powers it off and removes everything it made.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine's PID 1 now; 0 while it boots again.
  pid_t pid1() const;
  // Waits until a PID 1 other than `before` runs and systemd says it is
  // running (after a reboot). False when that did not happen within `limit`.
  bool waitBooted(pid_t before, std::chrono::seconds limit = std::chrono::seconds(120));

  // Runs a command in the machine as root, outside any unit, and waits.
  int run(const std::vector<std::string>& args, std::string* out = nullptr,
          std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Runs a command as a transient service of the machine's systemd (so it
  // is confined like one), as `user` ("" for root), with `input` on its
  // standard input, and waits for it.
  int service(const std::vector<std::string>& args, const std::string& user = "", std::string* out = nullptr,
              const std::string& input = "", std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // Runs a command as `user` inside that user's active graphical session
  // (its control group and environment: logind and polkit count it as part
  // of the session), and waits. `env` is added to the session's own.
  int inSession(const std::vector<std::string>& args, std::string* out = nullptr,
                const std::vector<std::string>& env = {}, const std::string& input = "",
                std::chrono::seconds limit = std::chrono::seconds(120)) const;
  // The same, as a process that runs until the object dies; then it is
  // ended inside the machine, so that nsenter, its parent outside, reaps it
  // (an orphan there would stay a zombie nobody reaps and hold up the
  // machine's shutdown).
  class Running {
   public:
    Running(const Machine& m, std::unique_ptr<Process> p) : m_(m), p_(std::move(p)) {}
    ~Running();
    std::string out() const { return p_->out(); }
    std::string err() const { return p_->err(); }

   private:
    const Machine& m_;
    std::unique_ptr<Process> p_;
  };
  std::unique_ptr<Running> startInSession(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env = {}) const;
  // The active session of seat0 as logind's properties ("Id", "Name",
  // "Class", "Type", "Display", "Leader", ...), when there is one.
  std::optional<std::map<std::string, std::string>> activeSession() const;

  // Writes `text` into the machine's file `path` (its folders made).
  void write(const std::filesystem::path& path, const std::string& text) const;
  // The text of the machine's file `path`; empty when there is none.
  std::string read(const std::filesystem::path& path) const;
  // Whether the machine has a file (or folder) `path`.
  bool exists(const std::filesystem::path& path) const;
  // The machine's log so far (its console).
  std::string console() const;

 private:
  std::vector<std::string> enter(const std::vector<std::string>& args, bool all = true) const;
  std::vector<std::string> sessionCommand(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) const;
  bool waitRunning(std::chrono::seconds limit) const;
  static int run_(const std::vector<std::string>& args, std::string& out);

  std::string name_;
  std::unique_ptr<Process> boot_;
};

}  // namespace tazu::test
