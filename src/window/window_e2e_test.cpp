// The real window: tazu-remote started by WebKitWebDriver on a private X
// display, signed in to a real ID server, driven through its page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "session/id.h"
#include "support/idserver.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace tazu::window {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(TAZU_BINARY_DIR) + "/src/app/tazu-remote";

// Calls a method of the facade from the page; {"ok": result} or {"error": text}.
constexpr const char* kCall = R"(
  const [method, args, done] = arguments;
  window.webkit.messageHandlers.tazu.postMessage({method, args})
    .then(r => done({ok: r === undefined ? null : r}), e => done({error: String(e && e.message)}));
)";

// Records every event that reaches the page, whoever else listens.
constexpr const char* kWatchEvents = R"(
  if (!window.__seen) {
    window.__seen = [];
    const t = window.__tazu, emit = t.emit.bind(t);
    t.emit = (n, p) => { window.__seen.push([n, p]); emit(n, p); };
  }
  return true;
)";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveProgram("WebKitWebDriver") || !test::haveProgram("Xvfb"))
      GTEST_SKIP() << "WebKitWebDriver or Xvfb is missing";
    x = std::make_unique<test::Xvfb>(1280, 900);
    server = std::make_unique<test::IdServer>();
    env = {
        {"DISPLAY", x->display()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"HOME", home.path().string()},
        {"TAZU_REMOTE_SIGNAL", server->url()},
        {"LANG", "C.UTF-8"},
        {"LANGUAGE", ""},
        {"LC_ALL", ""},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
    };
    // A name the page must show as the core's.
    std::string out;
    std::vector<std::string> cmd = {"env"};
    for (const auto& [k, v] : env) cmd.push_back(k + "=" + v);
    cmd.insert(cmd.end(), {kProgram, "name", "Window Test"});
    ASSERT_EQ(test::run(cmd, &out), 0) << out;
    driver = std::make_unique<test::WebDriver>(env);
  }

  Json call(test::WebDriver::Session& s, const std::string& method, Json args = Json::array()) {
    return s.executeAsync(kCall, Json::array({method, std::move(args)}));
  }

  // Polls the page with `script` until it returns something truthy.
  Json until(test::WebDriver::Session& s, const std::string& script, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      Json v = s.execute(script);
      if (!v.is_null() && v != false && v != "") return v;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for " << what;
        return v;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::filesystem::path settings() const { return home / "config" / "Tazu Remote"; }

  // Top-level windows titled "Tazu Remote" on the display.
  int windows() {
    std::string tree;
    x->runWith({"xwininfo", "-root", "-children"}, &tree);
    int n = 0;
    for (size_t at = 0; (at = tree.find("\"Tazu Remote\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  test::TempDir home;
  std::unique_ptr<test::Xvfb> x;
  std::unique_ptr<test::IdServer> server;
  std::map<std::string, std::string> env;
  std::unique_ptr<test::WebDriver> driver;
};

TEST_F(WindowTest, ThePageTalksToTheCore) {
  auto s = driver->start(kProgram, {"--automation"});
  s.navigate("tazu://app/index.html");
  EXPECT_EQ(s.execute("return document.title"), "Tazu Remote");
  EXPECT_EQ(s.execute("return location.href"), "tazu://app/index.html");

  // Signed in: the page's Status is the core's.
  Json signedIn = until(s, R"(
      return window.webkit.messageHandlers.tazu.postMessage({method: "Status", args: []})
        .then(st => st.online && st.id ? {status: st, keys: Object.keys(st)} : null);)",
                        "the window to sign in");
  ASSERT_TRUE(signedIn.is_object()) << driver->log();
  const Json status = signedIn["status"];
  EXPECT_EQ(status["id"], session::LoadID(settings()));
  EXPECT_EQ(status["name"], "Window Test");
  EXPECT_EQ(status["server"], true);
  EXPECT_EQ(status["unattended"], false);
  // WebKit hands the reply over as a dictionary: the keys arrive, their order does not.
  std::vector<std::string> keys = signedIn["keys"];
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "online", "password", "server", "unattended"}));

  // Errors come back as the rejection's message.
  EXPECT_EQ(call(s, "Nope"), Json::parse(R"({"error": "There is no method \"Nope\"."})"));
  EXPECT_EQ(call(s, "End"),
            Json::parse(R"({"error": "End takes 1 argument (sid); it was given 0."})"));
  EXPECT_EQ(call(s, "AddToBook", {"12", "x"}), Json::parse(R"({"error": "An ID is 9 digits"})"));
  EXPECT_EQ(call(s, "Version"), Json::parse(R"({"ok": "1.0.0"})"));

  // An event raised by the core reaches the page.
  ASSERT_EQ(s.execute(kWatchEvents), true);
  Json fresh = call(s, "NewPassword");
  ASSERT_TRUE(fresh.contains("ok")) << fresh;
  Json seen = until(s, R"(
      const e = window.__seen.find(([n]) => n === "password");
      return e ? e[1] : null;)",
                    "the password event");
  EXPECT_EQ(seen, fresh["ok"]);
  EXPECT_EQ(call(s, "Status")["ok"]["password"], fresh["ok"]);

  // A page file that is not there is not found; nothing outside the page is served.
  Json missing = s.executeAsync(R"(
      const done = arguments[0];
      Promise.all(["tazu://app/nothing.js", "tazu://app/../lang/de.json", "tazu://app/index.html"]
          .map(u => fetch(u).then(r => r.status, () => "refused")))
        .then(done);)");
  EXPECT_EQ(missing, Json::parse(R"([404, 404, 200])"));

  // A second start brings the first window forward and ends at once.
  std::vector<std::string> second = {"env"};
  for (const auto& [k, v] : env) second.push_back(k + "=" + v);
  second.push_back(kProgram);
  std::string out;
  EXPECT_EQ(test::run(second, &out, 30000ms), 0) << out;
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(call(s, "Version"), Json::parse(R"({"ok": "1.0.0"})"));
}

}  // namespace
}  // namespace tazu::window
