// Private networks for tests.
//
// isolateNetwork() moves the calling process into a network namespace of its
// own in which only the loopback interface exists (and is up): tests that
// talk over loopback then see no other interface, and nothing they send can
// leave. Namespaces belong to threads; threads and child processes started
// afterwards by the caller inherit its namespace, so call it first thing,
// on the test's main thread, before anything opens a socket.
//
// Lab builds a small network of namespaces: a switch namespace holding a
// bridge (the "internet") and hosts attached to it with the addresses the
// test gives. Programs run inside a host through wrap(), which prefixes
// "ip netns exec <namespace>". Every namespace is removed when the lab dies;
// stop the programs running inside first. Namespace names carry the process
// ID, so labs of concurrent test programs never meet.
//
//   Lab lab;
//   lab.addHost("server", "10.77.0.1/24");
//   Process p({.args = lab.wrap("server", {"tazu-idserver", ...})});
#pragma once

#include <string>
#include <vector>

namespace tazu::test {

// Moves this process into a fresh network namespace with only "lo", up.
// Later calls do nothing. Throws std::runtime_error when it can't.
void isolateNetwork();

class Lab {
 public:
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Adds the host `name` with one interface "eth0" on the switch, holding
  // `cidr` ("10.77.0.11/24"). Throws std::runtime_error on failure.
  void addHost(const std::string& name, const std::string& cidr);
  // The namespace of host `name`.
  std::string ns(const std::string& name) const;
  // `args` to be run inside host `name`.
  std::vector<std::string> wrap(const std::string& name, std::vector<std::string> args) const;
  // Runs a command inside host `name`; returns its exit code (output in `out`).
  int run(const std::string& name, std::vector<std::string> args, std::string* out = nullptr) const;
  // Loads an nftables rule set inside host `name`; throws on failure.
  void nft(const std::string& name, const std::string& rules) const;

 private:
  std::string prefix_;                // namespace names start with this
  std::vector<std::string> created_;  // namespaces to remove
};

}  // namespace tazu::test
