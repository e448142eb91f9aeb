/*
 * Runs the built program in an environment of its own and drives its page through WebDriver.
 * Computer prepares one set of variables and gives it to each process it starts; Window passes the
 * same set to the driver, so commands, background instance and window share their folders. The
 * longer steps of Window, such as connect(), are made of until(), which polls the page, and of
 * clicks and typing by test id.
 */
#include "window/e2e.h"

#include <gtest/gtest.h>

#include <thread>

namespace tazu::window::e2e {
namespace {

using namespace std::chrono_literals;

// WebDriver passes an asynchronous script its completion callback as the last argument, here done.
// Both outcomes of the promise go through it, so a refused call comes back as an error value
// instead of a script failure. Undefined becomes null because JSON would otherwise leave out the
// "ok" key.
constexpr const char* kCall = R"(
  const [method, args, done] = arguments;
  window.webkit.messageHandlers.tazu.postMessage({method, args})
    .then(r => done({ok: r === undefined ? null : r}), e => done({error: String(e && e.message)}));
)";

std::string byTestID(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string program() { return std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote"; }

Computer::Computer(test::Xvfb& x, const test::IdServer& server,
                   const std::map<std::string, std::string>& extra)
    : x_(x) {
  env_ = {
      {"DISPLAY", x.display()},
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
      {"XDG_DATA_HOME", (home_ / "data").string()},
      {"HOME", home_.path().string()},
      {"TAZU_REMOTE_SIGNAL", server.url()},
      {"TAZU_REMOTE_LOOPBACK", "1"},
      {"LANG", "C.UTF-8"},
      {"LANGUAGE", ""},
      {"LC_ALL", ""},
      {"LC_MESSAGES", ""},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
  for (const auto& [k, v] : extra) env_[k] = v;
}

Computer::~Computer() { background_.reset(); }

std::filesystem::path Computer::settings() const { return home_ / "config" / "Tazu Remote"; }

int Computer::run(const std::vector<std::string>& args, std::string* out,
                  std::optional<std::string> input) {
  test::Process::Options o;
  o.args = {program()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env_;
  o.stdinText = std::move(input);
  test::Process p(std::move(o));
  const int code = p.wait(60000ms);
  if (out) *out = p.out() + p.err();
  return code;
}

std::string Computer::startBackground(const std::string& password) {
  std::string out;
  // The password travels on standard input, twice and one per line, so it does not appear in the
  // argument list.
  if (int code = run({"unattended", "set", "--no-service"}, &out, password + "\n" + password + "\n"); code != 0) {
    ADD_FAILURE() << "unattended set: " << code << " " << out;
    return "";
  }
  test::Process::Options o;
  o.args = {program(), "--background"};
  o.env = env_;
  background_ = std::make_unique<test::Process>(std::move(o));
  // The ID is stored once the ID server has given it at the first sign-in.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // Nine characters after trimming count as an ID: "123456789\n" passes. As run() appends
    // standard error to the output, a message printed there changes the length and the loop tries
    // again.
    if (run({"id"}, &out) == 0 && trimmed(out).size() == 9) return trimmed(out);
    // A process that has exited will not sign in any more, so the wait ends without using up the
    // 60 seconds.
    if (!background_->running() || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the background instance did not sign in: " << background_->err();
      return "";
    }
    std::this_thread::sleep_for(100ms);
  }
}

// driver_ is declared before s_ and therefore constructed first, which start() relies on.
Window::Window(const Computer& computer)
    : driver_(computer.env()), s_(driver_.start(program(), {"--automation"})) {
  s_.navigate("tazu://app/index.html");
}

Json Window::call(const std::string& method, Json args) {
  return s_.executeAsync(kCall, Json::array({method, std::move(args)}));
}

Json Window::until(const std::string& script, const std::string& what, const Json& args,
                   std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Json v = s_.execute(script, args);
    // These are the JSON forms of JavaScript's falsy values; an empty array or object ends the
    // wait, as it is truthy there too.
    if (!v.is_null() && v != false && v != "" && v != 0) return v;
    if (std::chrono::steady_clock::now() > deadline) {
      // The failure is not fatal: the test goes on with the last answer, so callers may still see
      // a falsy value.
      ADD_FAILURE() << "timed out waiting for " << what << "; last answer: " << v.dump();
      return v;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void Window::click(const std::string& id) { s_.click(s_.find(byTestID(id))); }

void Window::type(const std::string& id, const std::string& text) {
  s_.type(s_.find(byTestID(id)), text);
}

std::string Window::text(const std::string& id) { return s_.text(s_.find(byTestID(id))); }

bool Window::shows(const std::string& id) {
  return s_.execute("return !!document.querySelector(arguments[0])", {byTestID(id)}) == true;
}

Json Window::signedIn() {
  until(R"(const b = document.querySelector('[data-testid="connect-button"]');
           return !!b && !b.disabled;)",
        "the window to sign in");
  return call("Status")["ok"];
}

void Window::connect(const std::string& id, const std::string& password) {
  signedIn();
  type("connect-id", id);
  click("connect-button");
  until("return !!document.querySelector('[data-testid=\"password-input\"]')", "the password dialog");
  type("password-input", password);
  click("password-ok");
}

Json Window::session() {
  // A failed call has no "ok" key, which reads as null, so the result is null just as for an empty
  // list.
  Json list = call("Sessions")["ok"];
  return list.is_array() && !list.empty() ? list[0] : Json();
}

}  // namespace tazu::window::e2e
