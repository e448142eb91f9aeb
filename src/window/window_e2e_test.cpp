// The real window: tazu-remote started by WebKitWebDriver on a private X
// display, signed in to a real ID server, driven through its page.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "session/id.h"
#include "support/tempdir.h"
#include "window/e2e.h"

namespace tazu::window {
namespace {

using namespace std::chrono_literals;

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
  }

  // Top-level windows titled "Tazu Remote" on the display.
  int windows() {
    std::string tree;
    x->runWith({"xwininfo", "-root", "-children"}, &tree);
    int n = 0;
    for (size_t at = 0; (at = tree.find("\"Tazu Remote\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::unique_ptr<test::Xvfb> x;
  std::unique_ptr<test::IdServer> server;
};

TEST_F(WindowTest, ThePageTalksToTheCore) {
  e2e::Computer me(*x, *server);
  // A name the page must show as the core's.
  std::string out;
  ASSERT_EQ(me.run({"name", "Window Test"}, &out), 0) << out;
  e2e::Window w(me);
  auto& s = w.page();
  EXPECT_EQ(s.execute("return document.title"), "Tazu Remote");
  EXPECT_EQ(s.execute("return location.href"), "tazu://app/index.html");

  // Signed in: the page's Status is the core's.
  Json signedIn = w.until(R"(
      return window.webkit.messageHandlers.tazu.postMessage({method: "Status", args: []})
        .then(st => st.online && st.id ? {status: st, keys: Object.keys(st)} : null);)",
                          "the window to sign in");
  ASSERT_TRUE(signedIn.is_object()) << w.log();
  const Json status = signedIn["status"];
  EXPECT_EQ(status["id"], session::LoadID(me.settings()));
  EXPECT_EQ(status["name"], "Window Test");
  EXPECT_EQ(status["server"], true);
  EXPECT_EQ(status["unattended"], false);
  // WebKit hands the reply over as a dictionary: the keys arrive, their order does not.
  std::vector<std::string> keys = signedIn["keys"];
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "online", "password", "server", "unattended"}));

  // Errors come back as the rejection's message.
  EXPECT_EQ(w.call("Nope"), Json::parse(R"({"error": "There is no method \"Nope\"."})"));
  EXPECT_EQ(w.call("End"),
            Json::parse(R"({"error": "End takes 1 argument (sid); it was given 0."})"));
  EXPECT_EQ(w.call("AddToBook", {"12", "x"}), Json::parse(R"({"error": "An ID is 9 digits"})"));
  EXPECT_EQ(w.call("Version"), Json::parse(R"({"ok": "1.0.0"})"));

  // An event raised by the core reaches the page.
  ASSERT_EQ(s.execute(kWatchEvents), true);
  Json fresh = w.call("NewPassword");
  ASSERT_TRUE(fresh.contains("ok")) << fresh;
  Json seen = w.until(R"(
      const e = window.__seen.find(([n]) => n === "password");
      return e ? e[1] : null;)",
                      "the password event");
  EXPECT_EQ(seen, fresh["ok"]);
  EXPECT_EQ(w.call("Status")["ok"]["password"], fresh["ok"]);

  // A page file that is not there is not found; nothing outside the page is served.
  Json missing = s.executeAsync(R"(
      const done = arguments[0];
      Promise.all(["tazu://app/nothing.js", "tazu://app/../lang/de.json", "tazu://app/index.html"]
          .map(u => fetch(u).then(r => r.status, () => "refused")))
        .then(done);)");
  EXPECT_EQ(missing, Json::parse(R"([404, 404, 200])"));

  // A second start brings the first window forward and ends at once.
  std::vector<std::string> second = {"env"};
  for (const auto& [k, v] : me.env()) second.push_back(k + "=" + v);
  second.push_back(e2e::program());
  EXPECT_EQ(test::run(second, &out, 30000ms), 0) << out;
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(w.call("Version"), Json::parse(R"({"ok": "1.0.0"})"));
}

// The home page shows the core's ID in groups of three and its password;
// "New password" makes the core change it, and the page shows the new one.
TEST_F(WindowTest, TheHomePageShowsTheIDAndPassword) {
  e2e::Computer me(*x, *server);
  e2e::Window w(me);
  const Json status = w.signedIn();
  const std::string id = status["id"];
  ASSERT_EQ(id.size(), 9u) << status;
  EXPECT_EQ(id, session::LoadID(me.settings()));
  EXPECT_EQ(w.text("home-id"), id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
  const std::string before = status["password"];
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(w.text("home-password"), before);

  w.click("new-password");
  const Json shown = w.until(R"(
      const p = document.querySelector('[data-testid="home-password"]').textContent;
      return p !== arguments[0] ? p : null;)",
                             "the new password", {before});
  EXPECT_NE(shown, before);
  EXPECT_EQ(shown, w.call("Status")["ok"]["password"]);
}

// The page speaks the user's language, and right to left where it is written so.
TEST_F(WindowTest, ThePageFollowsTheLocale) {
  struct Case {
    std::string lang, language, code, dir;
  };
  for (const Case& c : {Case{"de_DE.UTF-8", "de", "de", "ltr"}, Case{"ar_EG.UTF-8", "ar", "ar", "rtl"}}) {
    SCOPED_TRACE(c.code);
    const auto texts = parseJson(test::slurp(std::filesystem::path(TAZU_SOURCE_DIR) / "lang" /
                                             (c.code + ".json")));
    ASSERT_TRUE(texts);
    e2e::Computer me(*x, *server, {{"LANG", c.lang}, {"LANGUAGE", c.language}});
    e2e::Window w(me);
    const Json shown = w.until(R"(
        const h = document.getElementById('home-title');
        return h ? {lang: document.documentElement.lang, dir: document.documentElement.dir,
                    title: h.textContent,
                    button: document.querySelector('[data-testid="new-password"]').textContent.trim()}
                 : null;)",
                               "the home page");
    EXPECT_EQ(shown["lang"], c.code);
    EXPECT_EQ(shown["dir"], c.dir);
    EXPECT_EQ(shown["title"], (*texts)["Remote desktop"]);
    EXPECT_EQ(shown["button"], (*texts)["New password"]);
    EXPECT_NE(shown["title"], "Remote desktop");
  }
}

// Markup put into the page by someone else's text runs no script (an
// inline <script>, an inline event handler, eval), and the page reaches no
// address but its own files and the media relay, while its own code works.
TEST_F(WindowTest, InjectedScriptsDoNotRun) {
  e2e::Computer me(*x, *server);
  e2e::Window w(me);
  const Json status = w.signedIn();  // the page's own scripts run and call the core
  ASSERT_EQ(std::string(status["id"]).size(), 9u) << status;
  EXPECT_EQ(w.text("home-id").size(), 11u);
  const Json media = w.call("MediaURL", {"none"});
  ASSERT_TRUE(media["ok"].is_string()) << media;
  const std::string url = media["ok"];

  // Each attempt ends in an event the test waits for: the refusal of the
  // inline script and of the handler (or their running), the picture's
  // error, eval's throw and each fetch's outcome.
  const Json tried = w.until(R"js(
      if (!window.__tried) {
        const t = window.__tried = {ran: [], refused: [], picture: false, fetched: {}};
        window.__ran = t.ran;
        document.addEventListener('securitypolicyviolation',
                                  e => t.refused.push(e.effectiveDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__ran.push("script")';
        document.body.appendChild(s);
        const box = document.createElement('div');
        box.innerHTML = '<img src="tazu://app/missing.png" onerror="window.__ran.push(\'img\')">';
        box.firstChild.addEventListener('error', () => { t.picture = true; });
        document.body.appendChild(box);
        try { eval('window.__ran.push("eval")'); } catch (e) { t.eval = String(e.name); }
        const relay = new URL(arguments[0]);
        const elsewhere = 'http://localhost:' + relay.port + '/media/none';
        for (const [name, to] of [['relay', arguments[0] + 'x'], ['elsewhere', elsewhere]])
          fetch(to, {mode: 'no-cors', cache: 'no-store'})
            .then(() => { t.fetched[name] = 'answered'; }, () => { t.fetched[name] = 'refused'; });
      }
      const t = window.__tried;
      const refused = t.refused.filter(d => d.startsWith('script-src')).length;
      return t.picture && Object.keys(t.fetched).length === 2 && (refused >= 2 || t.ran.length > 0)
                 ? t : null;)js",
                             "the injected markup to be refused", {url});
  EXPECT_EQ(tried["ran"], Json::array()) << tried;
  EXPECT_EQ(tried["eval"], "EvalError") << tried;
  EXPECT_EQ(tried["fetched"]["relay"], "answered") << tried;
  EXPECT_EQ(tried["fetched"]["elsewhere"], "refused") << tried;
  // The page still works after the refusals.
  EXPECT_EQ(w.call("Version"), Json::parse(R"({"ok": "1.0.0"})"));
}

// A damaged file of the user's stops the window from starting, and says why
// in a message box: started from a menu, nobody reads standard error. The
// file is left as it was.
TEST_F(WindowTest, ADamagedFileIsShownInAMessageBox) {
  if (!test::haveProgram("xdotool")) GTEST_SKIP() << "xdotool is missing";
  struct Case {
    const char* file;
    const char* content;
  };
  for (const Case& c : {Case{"settings.json", "{\"name\": \"Desk"}, Case{"pins.json", "[1, 2"},
                        Case{"book.json", "{\"entries\": 3}"}}) {
    SCOPED_TRACE(c.file);
    e2e::Computer me(*x, *server);
    std::filesystem::create_directories(me.settings());
    test::spit(me.settings() / c.file, c.content);
    test::Process p({.args = {e2e::program()}, .env = me.env()});

    // The box appears titled like the window; Escape is its Close.
    std::string shown, title;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (p.running() && std::chrono::steady_clock::now() < deadline) {
      std::string found;
      if (x->runWith({"xdotool", "search", "--onlyvisible", "--name", "^Tazu Remote$"}, &found) == 0 &&
          !found.empty()) {
        shown = found.substr(0, found.find('\n'));
        x->runWith({"xdotool", "getwindowname", shown}, &title);
        x->runWith({"xdotool", "windowfocus", shown, "key", "Escape"});
      }
      p.wait(200ms);
    }
    EXPECT_FALSE(shown.empty()) << "no message box; standard error: " << p.err();
    EXPECT_EQ(title, "Tazu Remote\n");
    ASSERT_EQ(p.wait(20000ms), 1) << p.err();
    EXPECT_NE(p.err().find("Tazu Remote can't start: " + (me.settings() / c.file).string()),
              std::string::npos)
        << p.err();
    EXPECT_EQ(test::slurp(me.settings() / c.file), c.content);
    EXPECT_EQ(windows(), 0);
  }
}

}  // namespace
}  // namespace tazu::window
