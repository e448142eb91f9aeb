// What the window's end-to-end tests share: a computer (settings folders of
// its own, an X display, an ID server) and a window instance of it started
// by WebKitWebDriver and driven through its page.
//
//   e2e::Computer me(x, server);
//   e2e::Window w(me);
//   w.until("return document.title", "the page");
//   Json status = w.call("Status");
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/idserver.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace tazu::window::e2e {

// The tazu-remote of this build.
std::string program();

// One computer: its own settings, cache and data folders, on `x`, signed in
// to `server`, with loopback connections allowed; `extra` is added to (or
// replaces in) its environment.
class Computer {
 public:
  Computer(test::Xvfb& x, const test::IdServer& server,
           const std::map<std::string, std::string>& extra = {});
  ~Computer();

  const std::map<std::string, std::string>& env() const { return env_; }
  std::filesystem::path settings() const;
  // Its home folder (Downloads is in it).
  const std::filesystem::path& home() const { return home_.path(); }
  test::Xvfb& display() { return x_; }

  // Runs a headless command of the program here; its exit code, and its
  // output (standard output, then error) in `out`.
  int run(const std::vector<std::string>& args, std::string* out = nullptr,
          std::optional<std::string> input = std::nullopt);
  // Sets `password` as the fixed password and starts the background
  // instance; returns its ID once it has one.
  std::string startBackground(const std::string& password);

 private:
  test::Xvfb& x_;
  test::TempDir home_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<test::Process> background_;
};

// A window instance of `computer`, showing the page.
class Window {
 public:
  explicit Window(const Computer& computer);

  test::WebDriver::Session& page() { return s_; }
  // Calls a method of the facade from the page: {"ok": result} or {"error": text}.
  Json call(const std::string& method, Json args = Json::array());
  Json execute(const std::string& script, const Json& args = Json::array()) {
    return s_.execute(script, args);
  }
  // Runs `script` every 50 ms until it returns something truthy; on time-out
  // a failure naming `what`, and the last answer.
  Json until(const std::string& script, const std::string& what, const Json& args = Json::array(),
             std::chrono::seconds limit = std::chrono::seconds(60));
  // The element with data-testid `id`: clicked, typed into, its text.
  void click(const std::string& id);
  void type(const std::string& id, const std::string& text);
  std::string text(const std::string& id);
  // Whether an element with data-testid `id` is in the page.
  bool shows(const std::string& id);
  // Waits until the page is signed in (the connect button usable); its Status.
  Json signedIn();
  // Types `id` into the connect form and `password` into its dialog.
  void connect(const std::string& id, const std::string& password);
  // The first of the core's sessions, as the page gets them; null when none.
  Json session();
  std::string log() const { return driver_.log(); }

 private:
  test::WebDriver driver_;
  test::WebDriver::Session s_;
};

}  // namespace tazu::window::e2e
