/*
 * Talks to a WebKitWebDriver child process over HTTP on localhost. Session methods build a path
 * from the session id and pass it to request(), which sends it through exchange(), turns error
 * statuses into exceptions and returns the answer's "value". Each exchange opens its own
 * connection, so the session id is the only state carried from one command to the next. A Session
 * refers to its WebDriver and must not outlive it.
 */
#include "support/webdriver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>


namespace tazu::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
// The member name W3C WebDriver fixes for an element reference; find() reads the element's id
// under it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

struct Answer {
  unsigned status = 0;
  std::string body;
};

// One request on a fresh connection, all of it within `limit`; throws on a
// network failure or when the time runs out. (A beast stream's time limit
// holds only for its asynchronous operations, hence the handlers.)
Answer exchange(int port, http::verb verb, const std::string& path, const std::string& body,
                std::chrono::seconds limit) {
  net::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> req(verb, path, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json; charset=utf-8");
    req.body() = body;
  }
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // Shared by the three handlers below. A step that fails stores its error and doesn't start the
  // next one, so the first error is the one reported.
  beast::error_code failed;
  auto check = [&](const char* step, const beast::error_code& ec) {
    if (ec == beast::error::timeout)
      throw std::runtime_error(std::string(http::to_string(verb)) + " " + path + ": no answer in " +
                               std::to_string(limit.count()) + " s (" + step + ")");
    if (ec) throw std::runtime_error(std::string(step) + ": " + ec.message());
  };
  // Set once for connect, write and read together: with a limit of 5 s, a connect that takes 2 s
  // leaves 3 s for the rest.
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                       [&](beast::error_code ec) {
                         if (ec) return (void)(failed = ec);
                         http::async_write(stream, req, [&](beast::error_code ec, size_t) {
                           if (ec) return (void)(failed = ec);
                           http::async_read(stream, buf, res, [&](beast::error_code ec, size_t) {
                             failed = ec;
                           });
                         });
                       });
  // Blocks until no handler is pending, which keeps the locals captured by reference alive for as
  // long as the handlers need them.
  io.run();
  check("exchange", failed);
  // The answer is already complete, so an error from the shutdown is ignored.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return {res.result_int(), res.body()};
}

}  // namespace

WebDriver::WebDriver(std::map<std::string, std::string> env) {
  port_ = freePort();
  Process::Options o;
  o.args = {kDriver, "--host=127.0.0.1", "--port=" + std::to_string(port_)};
  o.env = std::move(env);
  process_ = std::make_unique<Process>(std::move(o));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // A refused connection is normal until the driver listens, so a throw here just means another
    // try.
    try {
      Answer a = exchange(port_, http::verb::get, "/status", "", std::chrono::seconds(5));
      if (a.status == 200) return;
    } catch (const std::exception&) {
    }
    // Checked after a failed probe, and a probe may take 5 s itself, so giving up can come up to
    // about 35 s after the start.
    if (!process_->running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("WebKitWebDriver did not start: " + process_->err());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

WebDriver::~WebDriver() { process_.reset(); }

const std::string& WebDriver::log() const {
  // The returned reference stays valid, but the next log() call on the same thread, even on
  // another WebDriver, overwrites the text. Copy it to compare two states.
  static thread_local std::string text;
  text = process_->out() + process_->err();
  return text;
}

Json WebDriver::request(const std::string& method, const std::string& path, const Json& body) {
  // Any method other than POST and DELETE goes out as GET, and only POST carries the body.
  const http::verb verb = method == "POST"     ? http::verb::post
                          : method == "DELETE" ? http::verb::delete_
                                               : http::verb::get;
  Answer a = exchange(port_, verb, path, verb == http::verb::post ? body.dump() : "",
                      std::chrono::seconds(120));
  // Parsed before the status is looked at, so an error answer that isn't JSON is reported as "not
  // JSON", with its text.
  auto j = parseJson(a.body);
  if (!j) throw std::runtime_error(method + " " + path + ": not JSON: " + a.body);
  if (a.status != 200)
    throw std::runtime_error(method + " " + path + ": " + std::to_string(a.status) + " " + a.body);
  return (*j)["value"];
}

WebDriver::Session WebDriver::start(const std::string& binary, const std::vector<std::string>& args) {
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  Json v = request("POST", "/session", caps);
  return Session(*this, v["sessionId"].get<std::string>());
}

WebDriver::Session::~Session() {
  // An exception leaving a destructor would end the test program, so a failed DELETE is dropped
  // here. Call end() directly to see the failure.
  try {
    end();
  } catch (const std::exception&) {
  }
}

void WebDriver::Session::end() {
  // An empty id marks a session that has ended or been moved from, so a second end() sends
  // nothing.
  if (id_.empty()) return;
  // The id is given up before the request: if the DELETE throws, the destructor doesn't send it
  // again.
  const std::string id = std::move(id_);
  id_.clear();
  driver_.request("DELETE", "/session/" + id);
}

void WebDriver::Session::navigate(const std::string& url) {
  driver_.request("POST", "/session/" + id_ + "/url", {{"url", url}});
}

Json WebDriver::Session::execute(const std::string& script, const Json& args) {
  return driver_.request("POST", "/session/" + id_ + "/execute/sync",
                         {{"script", script}, {"args", args}});
}

Json WebDriver::Session::executeAsync(const std::string& script, const Json& args) {
  return driver_.request("POST", "/session/" + id_ + "/execute/async",
                         {{"script", script}, {"args", args}});
}

std::string WebDriver::Session::find(const std::string& css) {
  Json v = driver_.request("POST", "/session/" + id_ + "/element",
                           {{"using", "css selector"}, {"value", css}});
  // A selector without a match gets an error status, so request() has thrown before this line.
  return v[kElementKey].get<std::string>();
}

std::string WebDriver::Session::text(const std::string& element) {
  return driver_.request("GET", "/session/" + id_ + "/element/" + element + "/text")
      .get<std::string>();
}

void WebDriver::Session::click(const std::string& element) {
  // WebDriver expects a JSON object as the body of a POST, so an empty one is passed in place of
  // request()'s null default.
  driver_.request("POST", "/session/" + id_ + "/element/" + element + "/click", Json::object());
}

void WebDriver::Session::type(const std::string& element, const std::string& text) {
  const std::string at = "/session/" + id_ + "/element/" + element;
  driver_.request("POST", at + "/clear", Json::object());
  driver_.request("POST", at + "/value", {{"text", text}});
}

void WebDriver::Session::sendKeys(const std::string& element, const std::string& text) {
  driver_.request("POST", "/session/" + id_ + "/element/" + element + "/value", {{"text", text}});
}

void WebDriver::Session::actions(const Json& sequences) {
  driver_.request("POST", "/session/" + id_ + "/actions", {{"actions", sequences}});
  // Releases keys and buttons the sequence left pressed, so they don't carry over into the next
  // one. It isn't reached when the POST throws.
  driver_.request("DELETE", "/session/" + id_ + "/actions");
}

}  // namespace tazu::test
