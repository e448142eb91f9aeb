// WebKitWebDriver for tests: the driver on a free port, and a session that
// starts a program's web view under automation and drives it (W3C WebDriver
// over HTTP with JSON).
//
//   tazu::test::WebDriver driver({{"DISPLAY", x.display()}});
//   auto s = driver.start(binary, {"--automation"});
//   s.navigate("tazu://app/index.html");
//   Json v = s.execute("return document.title");
//
// Failures throw std::runtime_error with the driver's answer. Pictures of the
// window are taken from the X display, not from the driver: its screenshot
// now and then never answers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/process.h"

namespace tazu::test {

class WebDriver {
 public:
  // Starts /usr/bin/WebKitWebDriver with `env` added to its environment
  // (the programs it starts inherit it) and waits until it answers.
  explicit WebDriver(std::map<std::string, std::string> env);
  ~WebDriver();

  // One HTTP exchange; the answer's "value", or a throw for an error status.
  Json request(const std::string& method, const std::string& path, const Json& body = nullptr);

  class Session {
   public:
    Session(WebDriver& driver, std::string id) : driver_(driver), id_(std::move(id)) {}
    ~Session();
    Session(Session&& o) noexcept : driver_(o.driver_), id_(std::move(o.id_)) { o.id_.clear(); }

    void navigate(const std::string& url);
    // Runs a script's body; `arguments` are `args`.
    Json execute(const std::string& script, const Json& args = Json::array());
    // Runs a script whose last argument is the callback to call with the result.
    Json executeAsync(const std::string& script, const Json& args = Json::array());
    // The element for a CSS selector (throws when none).
    std::string find(const std::string& css);
    std::string text(const std::string& element);
    void click(const std::string& element);
    // Empties a text field and types `text` into it, key by key.
    void type(const std::string& element, const std::string& text);
    // Types `text` into an element as it stands (W3C key codes such as
    // "\uE007" for Enter included), without emptying it first.
    void sendKeys(const std::string& element, const std::string& text);
    // Performs a W3C action sequence list, e.g. a pointer's moves and presses.
    void actions(const Json& sequences);
    // Ends the session (the driver closes the program).
    void end();

   private:
    WebDriver& driver_;
    std::string id_;
  };

  // A new session with the program `binary` and `args`.
  Session start(const std::string& binary, const std::vector<std::string>& args);

  const std::string& log() const;

 private:
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace tazu::test
