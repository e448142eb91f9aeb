// The real programs for benchmarks that span a host and a viewer:
// tazu-idserver on a free loopback port and a host ("tazu-remote
// --background" with a fixed password) on the X display in $DISPLAY, each a
// child process of the benchmark, and a viewer App in the benchmark's own
// process. Everything is stopped and removed on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"

namespace tazu::bench {

// A child process (its program found on PATH when the name has no slash)
// with extra environment, standard input from `input`, and standard output
// and error in `log`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log, const std::string& input = {});
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit code, 128 when killed.
  int wait();
  // SIGTERM, then SIGKILL after 5 s.
  void stop();
  std::string log() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// CPU seconds a process has used (user + system); with `tid`, one of its threads.
double cpuSeconds(pid_t pid, pid_t tid = 0);

// The ID server and a host signed in to it.
class Remote {
 public:
  static constexpr const char* kPassword = "remote bench password";
  // `rights`: the rights the fixed password grants ("tazu-remote unattended
  // set --rights"). Throws std::runtime_error when a program does not start.
  explicit Remote(const std::string& rights = "");
  ~Remote();

  const std::string& url() const { return url_; }  // the ID server's address
  const std::string& id() const { return id_; }    // the host's ID
  pid_t hostPid() const { return host_->pid(); }
  const std::filesystem::path& dir() const { return dir_; }
  std::string hostLog() const { return host_->log(); }

  // A viewer in this process with a settings folder of its own named `name`.
  std::unique_ptr<app::App> viewer(const std::string& name) const;

 private:
  std::map<std::string, std::string> envFor(const std::filesystem::path& home) const;

  std::filesystem::path dir_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> host_;
  std::string url_;
  std::string id_;
};

// A viewer's session with the host, connected and admitted; ended on
// destruction. Throws std::runtime_error when it is not admitted in time.
class Session {
 public:
  Session(app::App& viewer, const Remote& remote, std::chrono::seconds limit = std::chrono::seconds(60));
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  const std::string& sid() const { return sid_; }

 private:
  app::App& app_;
  std::stop_source stop_;
  std::string sid_;
};

}  // namespace tazu::bench
