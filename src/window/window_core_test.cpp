// The window's parts without GTK: the single-instance lock, the page's
// addresses and file types, its calls, and the user's languages.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "window/instance.h"
#include "window/page.h"

namespace tazu::window {
namespace {

// The process ID in the folder keeps test runs going on at once apart, and `what` separates tests
// within one run.
std::string uniqueName(const char* what) {
  return instanceName(std::string("tazu-test-") + what, ::getuid(),
                      "/tmp/settings-" + std::to_string(::getpid()));
}

// Plays both starts in one process: the first lock is served on its own thread while this thread
// makes the second claim, so the notice can be answered while that claim is under way.
TEST(InstanceLock, ASecondStartNotifiesTheFirst) {
  const std::string name = uniqueName("notify");
  auto first = InstanceLock::claim(name);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->first, InstanceLock::Outcome::First);
  InstanceLock& lock = *first->second;

  // The first instance's loop: answer one notice.
  bool noticed = false;
  std::jthread loop([&] {
    pollfd p{lock.fd(), POLLIN, 0};
    // Bounded at 20 seconds: if no connection comes, the thread ends with `noticed` still false
    // and the test fails instead of hanging.
    if (::poll(&p, 1, 20000) == 1) noticed = lock.accept();
  });
  auto second = InstanceLock::claim(name);
  // `noticed` is a plain bool written by the other thread, so it may be read only after this join.
  // The thread also uses `lock`, which must stay alive until then.
  loop.join();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->first, InstanceLock::Outcome::Notified);
  // A start that only notified holds nothing, so it gets no lock object.
  EXPECT_EQ(second->second, nullptr);
  EXPECT_TRUE(noticed);

  // Once the first is gone the name is free again.
  first->second.reset();
  auto third = InstanceLock::claim(name);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->first, InstanceLock::Outcome::First);
}

// Spellings of one folder must give one name, or two windows could run on the same settings: a
// trailing slash and a "." segment change nothing, while another uid or folder does.
TEST(InstanceLock, NamesDependOnUserAndSettingsFolder) {
  const std::string a = instanceName(kInstanceID, 1000, "/home/ann/.config/Tazu Remote");
  EXPECT_TRUE(a.starts_with("tazu-remote-window-1000-")) << a;
  EXPECT_EQ(a, instanceName(kInstanceID, 1000, "/home/ann/.config/Tazu Remote/"));
  EXPECT_EQ(a, instanceName(kInstanceID, 1000, "/home/ann/.config/./Tazu Remote"));
  EXPECT_NE(a, instanceName(kInstanceID, 1001, "/home/ann/.config/Tazu Remote"));
  EXPECT_NE(a, instanceName(kInstanceID, 1000, "/tmp/other"));
}

TEST(Page, AddressesMapToBuiltFilesOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tazu://app/index.html", "dist/index.html"},
      {"tazu://app/", "dist/index.html"},
      {"tazu://app/assets/index-Ab12.js", "dist/assets/index-Ab12.js"},
      {"tazu://app/index.html?x=1#top", "dist/index.html"},
      {"tazu://app/../lang/de.json", std::nullopt},
      {"tazu://app/assets/../../x", std::nullopt},
      {"tazu://app/assets/%2e%2e/x", std::nullopt},
      {"tazu://app/assets//x.js", std::nullopt},
      {"tazu://app/./index.html", std::nullopt},
      {"tazu://app/assets/", std::nullopt},
      {"tazu://other/index.html", std::nullopt},
      {"tazu://app", std::nullopt},
      {"http://app/index.html", std::nullopt},
      {"tazu://app/a\\b", std::nullopt},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(pageFile(uri), want) << uri;
}

TEST(Page, ContentTypes) {
  // "style.CSS" checks that case is ignored, and "v1.0/noext" that a dot in a folder name is not
  // taken for an extension.
  const std::map<std::string, std::string> cases = {
      {"dist/index.html", "text/html; charset=utf-8"},
      {"dist/assets/index-x.js", "text/javascript; charset=utf-8"},
      {"dist/assets/style.CSS", "text/css; charset=utf-8"},
      {"dist/assets/Inter-Regular.otf", "font/otf"},
      {"dist/assets/mono.ttf", "font/ttf"},
      {"dist/assets/a.woff2", "font/woff2"},
      {"dist/icon.svg", "image/svg+xml"},
      {"dist/icon.png", "image/png"},
      {"dist/noext", "application/octet-stream"},
      {"dist/v1.0/noext", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(contentType(path), want) << path;
}

TEST(Page, Calls) {
  auto c = parseCall(R"({"method": "Connect", "args": ["123456789", "pw", ["vp8"], false]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->method, "Connect");
  EXPECT_EQ(c->args, Json::parse(R"(["123456789", "pw", ["vp8"], false])"));
  c = parseCall(R"({"method": "Status"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->args, Json::array());
  // Arguments of the wrong shape are left for the method to refuse.
  c = parseCall(R"({"method": "Status", "args": 5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->args, Json(5));
  // Covers text that doesn't parse ("" and "{"), JSON that isn't an object, and objects whose
  // method is missing or not a string.
  for (const char* bad : {"", "null", "\"Status\"", "[]", R"({"args": []})", R"({"method": 3})", "{"})
    EXPECT_FALSE(parseCall(bad)) << bad;
  // Nesting is bounded while the call is read: a deep value is refused, not
  // copied until the stack runs out.
  const std::string deep =
      R"({"method": "Input", "args": ["s", )" + std::string(130000, '[') + std::string(130000, ']') + "]}";
  // The brackets balance, so the text is well-formed JSON and only the reader's bounds can refuse
  // it. The refusal carries the same sentence as a call of the wrong shape.
  auto d = parseCall(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "A call must be an object with a method and its arguments.");
}

TEST(Languages, FromTheLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // Between them the cases fix the order of the variables and the clean-up of each value. "de::de"
  // with LANG=en_GB.UTF-8 gives "de" once, skips the empty entry and then adds "en-GB"; "de_DE;rm
  // -rf" is dropped whole, which leaves the default.
  const std::vector<Case> cases = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "ar_EG.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, {"fr-FR"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, {"ja-JP"}},
      {{{"LANGUAGE", "pt_BR:pt:en"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR", "pt", "en"}},
      {{{"LANGUAGE", "de::de"}, {"LANG", "en_GB.UTF-8"}}, {"de", "en-GB"}},
      {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
      {{{"LANG", "C.UTF-8"}}, {"en-US"}},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, {"en-US"}},
      {{{"LANG", "de_DE;rm -rf"}}, {"en-US"}},
      {{}, {"en-US"}},
  };
  for (const Case& c : cases) {
    // Stands in for std::getenv, with null for an unset variable, so the real environment has no
    // say. The pointer returned belongs to the case's map, which outlives the call.
    auto got = preferredLanguages([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    // The failure message shows the value of the first variable by name; an empty map has no first
    // entry, hence the check.
    EXPECT_EQ(got, c.want) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

}  // namespace
}  // namespace tazu::window
