// The tazu-remote program as a user starts it: exit statuses, the lines it
// writes, the files it leaves in its settings directory, and the background
// instance against a real ID server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <thread>

#include "base/json.h"
#include "company/file.h"
#include "company/settings.h"
#include "session/id.h"
#include "support/eventually.h"
#include "support/idserver.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;
using test::IdServer;
using test::Process;
using test::slurp;
using test::spit;
using test::TempDir;

std::string program() { return std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote"; }

// One user of the program: a settings directory of their own.
class User {
 public:
  std::filesystem::path settings() const { return home_ / "Tazu Remote"; }

  struct Run {
    int code;
    std::string out, err;
  };
  Run run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
          std::map<std::string, std::string> env = {}, std::vector<std::string> prefix = {}) {
    args.insert(args.begin(), program());
    args.insert(args.begin(), prefix.begin(), prefix.end());
    Process p({.args = args, .env = environment(env), .stdinText = input});
    int code = p.wait(60000ms);
    return {code, p.out(), p.err()};
  }
  std::unique_ptr<Process> start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), program());
    return std::make_unique<Process>(Process::Options{.args = args, .env = environment(env)});
  }

 private:
  std::map<std::string, std::string> environment(std::map<std::string, std::string> env) {
    env.emplace("XDG_CONFIG_HOME", home_.path().string());
    env.emplace("TAZU_REMOTE_SIGNAL", "");
    env.emplace("TAZU_REMOTE_LOOPBACK", "");
    return env;
  }
  TempDir home_;
};

// Runs a program as on a computer that was not started by systemd, whatever
// this one runs: in a mount namespace of its own, systemd's runtime folder
// and the system's unit folder are empty, so nothing reaches the real ones.
std::vector<std::string> withoutSystemd() {
  std::vector<std::string> p = {"unshare", "--mount", "--propagation", "private"};
  if (::geteuid() != 0) p.insert(p.begin() + 1, "--map-root-user");
  p.insert(p.end(), {"sh", "-ec",
                     "for d in /run/systemd /etc/systemd/system; do [ ! -d $d ] || mount -t tmpfs none $d; done; "
                     "exec \"$0\" \"$@\""});
  return p;
}

using test::eventually;

// The text of a log line "2026/12/15 09:30:00 <text>\n"; empty when `line`
// is not one such line.
std::string logged(const std::string& line) {
  const std::string form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() <= form.size() || line.back() != '\n') return "";
  for (size_t i = 0; i < form.size(); ++i) {
    const bool ok = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == form[i];
    if (!ok) return "";
  }
  std::string text = line.substr(form.size(), line.size() - form.size() - 1);
  return text.find('\n') == std::string::npos ? text : "";
}

// A host's log without the line it starts with, the desktop it shows.
std::string afterDesktopLine(const std::string& err) {
  const size_t end = err.find('\n');
  if (end == std::string::npos || !logged(err.substr(0, end + 1)).starts_with("desktop: ")) return err;
  return err.substr(end + 1);
}

// `err` is exactly the one log line of `text`.
void expectLogLine(const std::string& err, const std::string& text) { EXPECT_EQ(logged(err), text) << err; }

TEST(Program, StartsWithoutWorkToDo) {
  User u;
  // The window instance, where there is no display to open it on.
  auto r = u.run({}, std::nullopt, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(r.code, 1);
  expectLogLine(r.err, "Tazu Remote needs a graphical display to open its window.");

  r = u.run({"service", "restart"});
  EXPECT_EQ(r.code, 1);
  expectLogLine(r.err, "usage: service install|remove|run");

  // "service run" is the system's to start: by hand, as a normal user, it
  // says so and does nothing.
  {
    std::vector<std::string> args = {program(), "service", "run"};
    if (::geteuid() == 0) args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Process p({.args = args});
    EXPECT_EQ(p.wait(60000ms), 1);
    expectLogLine(p.err(),
                  "The background service is started by the system (systemd unit tazu-remote.service), not by "
                  "hand: turn on unattended access, or run \"tazu-remote service install\".");
  }

  r = u.run({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: tazu-remote")) << r.out;

  r = u.run({"snapshot", "--out"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--out needs a value"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tazu-remote snapshot --help"), std::string::npos) << r.err;
}

// A company file signed with `seed` for api.<name>.
company::File signedFile(uint8_t seed, const std::string& api) {
  std::vector<uint8_t> s(32, seed);
  auto f = company::Sign("tunnel.example.net", api, s);
  if (!f) throw std::runtime_error(f.error().text());
  return *f;
}

TEST(Program, CompanyImport) {
  User u;
  TempDir files;

  auto r = u.run({"company-import", (files / "missing.json").string()});
  EXPECT_EQ(r.code, 1);
  expectLogLine(r.err, "The server's settings were not kept: " + company::ReadFile(files / "missing.json").error().text());

  spit(files / "unsigned.json", R"({"tunnel_domain": "a.example.net", "api": "https://api.example.com/v1", "key": "", "sig": ""})");
  r = u.run({"company-import", (files / "unsigned.json").string()});
  EXPECT_EQ(r.code, 1);
  expectLogLine(r.err, "The server's settings were not kept: not a signed company file");
  EXPECT_FALSE(std::filesystem::exists(u.settings() / "tunnel.json"));

  const company::File first = signedFile(1, "https://api.example.com:8443/v1");
  spit(files / "first.json", first.Marshal());
  r = u.run({"company-import", (files / "first.json").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(u.settings() / "tunnel.json"), first.Marshal());

  // Another organisation's file moves the installation on purpose.
  const company::File second = signedFile(2, "https://api.other.org/v1");
  spit(files / "second.json", second.Marshal());
  r = u.run({"company-import", (files / "second.json").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(u.settings() / "tunnel.json"), second.Marshal());
}

TEST(Program, IdNameAndUnattendedAccess) {
  User u;
  auto r = u.run({"id"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "This computer has no ID yet: it gets one when it first signs in to the ID server.\n");

  spit(u.settings() / "id.txt", "123456789\n");
  r = u.run({"id"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "123456789\n");

  r = u.run({"name", "  Front desk  "});
  EXPECT_EQ(r.code, 0) << r.err;
  r = u.run({"name", std::string(65, 'x')});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Type a name of up to 64 characters.\n");

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  };
  // Without systemd the settings are saved, and the service that would start
  // the program with the computer is the error.
  const std::string noService =
      "Tazu Remote can't start with this computer: the system was not started by systemd.\n";
  const std::vector<Case> cases = {
      {{"unattended", "set"}, "", 1, "The password needs at least 8 characters.\n"},
      {{"unattended", "set"}, "first pass\nsecond pass\n", 1, "The passwords don't match.\n"},
      {{"unattended", "set", "--rights", "control,print"}, "correct horse\ncorrect horse\n", 1, noService},
      {{"unattended", "set", "--rights", "sound"}, "\n\n", 1, noService},  // keeps the password
  };
  Json fixed;
  for (const auto& c : cases) {
    r = u.run(c.args, c.input, {}, withoutSystemd());
    EXPECT_EQ(r.code, c.code) << c.input << r.err;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.out.find("correct"), std::string::npos);  // never echoed
  }
  auto settings = parseJson(slurp(u.settings() / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["name"], "Front desk");
  ASSERT_TRUE(settings->contains("fixed"));
  EXPECT_EQ((*settings)["rights"],
            (Json{{"control", false}, {"files", false}, {"clipboard", false}, {"sound", true},
                  {"print", false}, {"restart", false}}));
  EXPECT_EQ(slurp(u.settings() / "settings.json").find("correct horse"), std::string::npos);

  r = u.run({"unattended", "off"}, std::nullopt, {}, withoutSystemd());
  EXPECT_EQ(r.code, 0) << r.err;
  settings = parseJson(slurp(u.settings() / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->contains("fixed"));

  // --no-service only saves: no service is asked for, so there is no error.
  r = u.run({"unattended", "set", "--no-service"}, "correct horse\ncorrect horse\n", {}, withoutSystemd());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Unattended access is on.\n");
  settings = parseJson(slurp(u.settings() / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->contains("fixed"));
  r = u.run({"unattended", "off", "--no-service"}, std::nullopt, {}, withoutSystemd());
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Program, BackgroundInstance) {
  User u;
  // Without an ID server it has nothing to do.
  auto r = u.run({"--background"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("no ID server"), std::string::npos) << r.err;

  IdServer server;
  auto bg = u.start({"x", "--background"}, {{"TAZU_REMOTE_SIGNAL", server.url()}});
  // id.txt is written in place, so it may exist a moment before it holds the ID.
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = session::LoadID(u.settings())).empty(); })) << bg->err();
  r = u.run({"id"});
  EXPECT_EQ(r.out, id + "\n");

  // Interrupted: it ends its sessions and exits cleanly.
  EXPECT_EQ(kill(bg->pid(), SIGTERM), 0);
  EXPECT_EQ(bg->wait(10000ms), 0) << bg->err();
  EXPECT_EQ(afterDesktopLine(bg->err()), "");

  // Blocked by the server: it stops for good.
  server.stop();
  server.start({"--block", id});
  bg = u.start({"--background"}, {{"TAZU_REMOTE_SIGNAL", server.url()}});
  EXPECT_EQ(bg->wait(20000ms), 0);
  expectLogLine(afterDesktopLine(bg->err()), "This ID is blocked");
}

TEST(Program, ADamagedSettingsFileIsFatal) {
  User u;
  spit(u.settings() / "settings.json", "{");
  IdServer server;
  auto r = u.run({"--background"}, std::nullopt, {{"TAZU_REMOTE_SIGNAL", server.url()}});
  EXPECT_EQ(r.code, 1);
  expectLogLine(
      r.err, "Tazu Remote can't start: " + (u.settings() / "settings.json").string() + ": invalid JSON");
  EXPECT_EQ(slurp(u.settings() / "settings.json"), "{");
}

TEST(Program, ACompanyFileBesideTheProgramThatIsRefusedIsOnlyAWarning) {
  // The kept settings of one organisation, and a file of another beside the
  // program would be refused; here the kept file itself is damaged.
  User u;
  spit(u.settings() / "tunnel.json", "not json");
  auto r = u.run({"name", "Desk"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(logged(r.err).starts_with("The server's settings next to the program were not used: ")) << r.err;
}

}  // namespace
}  // namespace tazu::app
