// The application's configuration operations, hooks and records, on a
// graph built from a temporary settings directory (no ID server).
#include "app/app.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "support/tempdir.h"

namespace tazu::app {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// A window that keeps every event.
class Recorder final : public Window {
 public:
  // Takes the same lock as events(), so the app may emit from another thread while a test reads.
  // The name is copied because a string_view need not outlive the call.
  void Emit(std::string_view name, const Json& payload) override {
    std::lock_guard g(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  // Both dialogs succeed with an empty value, so no test here waits for a choice.
  Result<std::vector<std::string>> OpenFiles(std::string_view) override { return std::vector<std::string>{}; }
  Result<std::string> SaveFile(std::string_view, std::string_view) override { return std::string(); }

  // Gives copies of the payloads in order of arrival. The result is a snapshot: a test must ask
  // again to see what was emitted after the call.
  std::vector<Json> events(std::string_view name) const {
    std::lock_guard g(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  // Mutable so that the const reader above can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Runs the real graph on a temporary directory with a fake clock. SetUp opens it once, and a test
// may call open() again to act out a restart on the same files.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // The old app is destroyed before the new one is built, so two graphs never hold the directory
  // at once. A failed ASSERT leaves only this function, not the test that called it.
  void open() {
    app.reset();
    auto a = newApp(dir.path(), AppOptions{.clock = &clock});
    ASSERT_TRUE(a) << a.error().text();
    app = std::move(*a);
    // A fresh recorder each time, so event counts after a second open() start from zero.
    win = std::make_shared<Recorder>();
    app->startup(stop.get_token(), win);
  }
  // Reads the settings from disk rather than from the app, to show what was really saved. Text
  // that does not parse gives a null Json, on which contains() is false.
  Json file() {
    auto j = parseJson(slurp(dir / "settings.json"));
    return j ? *j : Json();
  }

  // Members are destroyed in reverse order, so the app goes first, while the directory and the
  // clock it points to still exist. Keep app last.
  TempDir dir;
  FakeClock clock;
  std::stop_source stop;
  std::shared_ptr<Recorder> win;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, BuildsTheGraphFromTheSettingsDirectory) {
  EXPECT_TRUE(std::filesystem::exists(dir / "device.key"));
  const StatusInfo s = app->Status();
  EXPECT_EQ(s.ID, "");
  EXPECT_FALSE(s.Online);
  EXPECT_FALSE(s.Server);  // no ID server configured
  EXPECT_EQ(s.Password.size(), session::kOneTimeLength);
  EXPECT_FALSE(s.Unattended);
  EXPECT_FALSE(s.Name.empty());  // the host name until one is set
  EXPECT_EQ(app->Version(), "1.0.0");
  EXPECT_EQ(app->MediaURL("s1"), "http://" + app->media().addr() + "/media/s1?t=" + app->media().token());

  // Key order of the records the page reads.
  std::vector<std::string> keys;
  const Json status = toJson(s);
  for (auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "online", "server", "password", "name", "unattended"}));
  keys.clear();
  const Json settings = toJson(app->Settings());
  for (auto& [k, v] : settings.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "fixed", "rights", "printer", "viewer", "max_sessions"}));
  EXPECT_EQ(settings["viewer"], (Json{{"share_clipboard", true}, {"accept_files", true}}));
  EXPECT_EQ(settings["rights"]["control"], true);
  EXPECT_EQ(settings["rights"]["print"], false);
}

TEST_F(AppTest, DamagedFilesStopTheStart) {
  struct Case {
    const char* file;
    const char* content;
  };
  // One bad file per case: a field of the wrong type, JSON that is cut off, a key that is no key,
  // and an object where a number stands in place of the entries.
  for (const Case& c : {Case{"settings.json", "{\"name\": 5}"}, Case{"pins.json", "[1, 2"},
                        Case{"device.key", "not a key"}, Case{"book.json", "{\"entries\": 3}"}}) {
    // A directory of its own for each case, so that the error can only come from the file just
    // written.
    TempDir other;
    spit(other / c.file, c.content);
    auto a = newApp(other.path(), AppOptions{.clock = &clock});
    ASSERT_FALSE(a) << c.file;
    EXPECT_NE(a.error().text().find(c.file), std::string::npos) << a.error().text();
    // A start that fails must not write defaults over the file, or its content would be lost.
    EXPECT_EQ(slurp(other / c.file), c.content) << c.file << " must be left as it was";
  }
}

TEST_F(AppTest, SetName) {
  struct Case {
    std::string name;
    bool ok;
    std::string saved;
  };
  // Each character takes three bytes in UTF-8, so this name is 192 bytes long and still passes:
  // the limit counts characters, not bytes.
  const std::string cjk64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xe7\x94\xb5";  // 电
    return s;
  }();
  // Accepted names lose the white space at both ends, the no-break space (C2 A0) included. Refused
  // are 65 characters in either script, names with nothing left after trimming, and bytes that are
  // not UTF-8. An accepted name comes first, so the file holds one by the time a refusal is
  // checked.
  const std::vector<Case> cases = {
      {"  Front desk \t", true, "Front desk"},
      {cjk64, true, cjk64},
      {std::string(64, 'a'), true, std::string(64, 'a')},
      {"\xc2\xa0Nbsp\xc2\xa0", true, "Nbsp"},
      {std::string(65, 'a'), false, ""},
      {cjk64 + "\xe7\x94\xb5", false, ""},
      {"    ", false, ""},
      {"", false, ""},
      {"bad \xff byte", false, ""},
  };
  // The name that must be in force after each case. A refusal leaves it alone, so the file, the
  // manager and the status are then compared with the last accepted name.
  std::string last = app->Settings().Name;
  for (const auto& c : cases) {
    auto st = app->SetName(c.name);
    if (c.ok) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      last = c.saved;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), "Type a name of up to 64 characters.");
    }
    EXPECT_EQ(file()["name"], last) << c.name;
    EXPECT_EQ(app->manager().Name(), last) << c.name;
    EXPECT_EQ(app->Status().Name, last);
  }
  EXPECT_TRUE(win->events("status").empty());  // no event follows a new name
}

// Whether `fixed` is the stored form of `password`.
bool holds(const Json& fixed, const std::string& password) {
  // The hash depends on the salt, so the password is derived again with the salt from the record
  // and the encoded results are compared.
  auto salt = unb64url(fixed.value("salt", ""));
  if (!salt) return false;
  auto key = session::derive(password, *salt);
  return key && b64url(*key) == fixed.value("hash", "");
}

TEST_F(AppTest, SetUnattended) {
  // The two sets differ in five of the six rights, so a save that kept the old ones would show.
  const session::Rights some{true, false, true, false, true, false};
  const session::Rights other{false, false, false, true, false, true};

  struct Case {
    std::string password, repeat;
    std::string error;
  };
  // Nothing is set yet: every refusal leaves the file without a password.
  for (const Case& c : {Case{"", "", "The password needs at least 8 characters."},
                        Case{"abc", "abd", "The passwords don't match."},  // before any length check
                        Case{"long enough", "long enougH", "The passwords don't match."},
                        Case{"7 chars", "7 chars", "The password needs at least 8 characters."}}) {
    // The first case is refused only because no password is set yet; further down the same empty
    // pair succeeds. "7 chars" is seven characters long, one short of the minimum.
    auto st = app->SetUnattended(c.password, c.repeat, some);
    ASSERT_FALSE(st) << c.password;
    EXPECT_EQ(st.error().text(), c.error) << c.password;
    EXPECT_FALSE(file().contains("fixed"));
    EXPECT_FALSE(app->passwords().HasFixed());
  }
  EXPECT_TRUE(win->events("status").empty());

  ASSERT_TRUE(app->SetUnattended("correct horse", "correct horse", some));
  Json saved = file();
  ASSERT_TRUE(saved.contains("fixed"));
  EXPECT_TRUE(holds(saved["fixed"], "correct horse"));
  EXPECT_EQ(saved["rights"], session::toJson(some));
  EXPECT_TRUE(app->passwords().HasFixed());
  EXPECT_TRUE(app->Status().Unattended);
  EXPECT_TRUE(app->Settings().Fixed);
  auto status = win->events("status");
  // One event for the whole change, although both the password and the rights were saved.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status.back()["unattended"], true);

  // Both empty while a password is set: only the rights change.
  const Json before = saved["fixed"];
  ASSERT_TRUE(app->SetUnattended("", "", other));
  saved = file();
  // The whole record is compared, salt included, so hashing again would fail here too.
  EXPECT_EQ(saved["fixed"], before);
  EXPECT_EQ(saved["rights"], session::toJson(other));
  EXPECT_EQ(app->Settings().Rights, other);

  // A new password replaces the record.
  ASSERT_TRUE(app->SetUnattended("battery staple", "battery staple", other));
  EXPECT_NE(file()["fixed"], before);
  EXPECT_TRUE(holds(file()["fixed"], "battery staple"));

  // The next start finds it.
  open();
  // The app was rebuilt from disk, so this can only come from the saved record.
  EXPECT_TRUE(app->passwords().HasFixed());
  EXPECT_EQ(app->Settings().Rights, other);

  ASSERT_TRUE(app->RemoveUnattended());
  EXPECT_FALSE(file().contains("fixed"));
  EXPECT_EQ(file()["rights"], session::toJson(other));  // the rights stay for next time
  EXPECT_FALSE(app->passwords().HasFixed());
  // open() brought a new recorder, so the single event counted here is the one from the removal.
  status = win->events("status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status.back()["unattended"], false);
}

// Switching unattended access on installs the background service after the
// password is saved; a refusal (say, no administrator's password) is the
// result, but what was saved stays. Switching it off removes the service.
TEST(AppService, UnattendedInstallsAndRemovesTheService) {
  // Calls and results are declared before the app, because the hooks hold references to them and
  // must not outlive them.
  TempDir dir;
  std::vector<std::string> calls;
  // Captured by reference, so the test can later turn the refusal into a success without building
  // another app.
  tazu::Status installResult = fail(Error("Tazu Remote could not be set to start with the computer."));
  auto a = newApp(dir.path(), AppOptions{.installService =
                                             [&]() -> tazu::Status {
                                               calls.push_back("install");
                                               return installResult;
                                             },
                                         .removeService = [&]() -> tazu::Status {
                                           calls.push_back("remove");
                                           return fail(Error("removal refused"));
                                         }});
  ASSERT_TRUE(a);
  auto& app = **a;

  // A refused password never gets as far as the service.
  ASSERT_FALSE(app.SetUnattended("short", "short", session::Rights::Defaults()));
  EXPECT_TRUE(calls.empty());

  auto st = app.SetUnattended("correct horse", "correct horse", session::Rights::Defaults());
  // The call fails as a whole, yet the password is in force and on disk: the save comes before the
  // hook and is not undone.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Tazu Remote could not be set to start with the computer.");
  EXPECT_EQ(calls, std::vector<std::string>{"install"});
  EXPECT_TRUE(app.passwords().HasFixed());
  EXPECT_TRUE(slurp(dir / "settings.json").find("\"fixed\"") != std::string::npos);

  // Empty passwords keep the stored one but still call the hook, so a refused installation can be
  // tried again without typing the password anew.
  installResult = ok();
  EXPECT_TRUE(app.SetUnattended("", "", session::Rights::Defaults()));
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "install"}));

  st = app.RemoveUnattended();
  // The hook's refusal is passed on, but the password is gone all the same: access ends even if
  // the service stays.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "removal refused");
  EXPECT_EQ(calls.back(), "remove");
  EXPECT_FALSE(app.passwords().HasFixed());
}

TEST_F(AppTest, ASaveErrorIsReturnedAndTheKeeperStaysAsItWas) {
  // The atomic write's temporary name is taken by a folder.
  std::filesystem::create_directories(dir / "settings.json.new" / "x");
  // The folder in the way is not empty, so a plain delete would not clear it either, and the save
  // has to fail.
  auto st = app->SetUnattended("correct horse", "correct horse", session::Rights::Defaults());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("settings.json"), std::string::npos) << st.error().text();
  // The password must reach the disk before it takes effect; otherwise the running app would
  // accept one that the next start does not know.
  EXPECT_FALSE(app->passwords().HasFixed());
  EXPECT_TRUE(win->events("status").empty());
  // The name is saved to the same file and meets the same obstacle.
  EXPECT_FALSE(app->SetName("Desk"));
}

TEST_F(AppTest, ReloadConfig) {
  // Builds the settings as another process would write them, with a valid record but without going
  // through this app.
  auto fixed = session::HashFixed("from elsewhere");
  ASSERT_TRUE(fixed);
  Json j{{"name", "Reception"}, {"fixed", session::toJson(*fixed)}};
  spit(dir / "settings.json", dumpIndented(j));
  app->reloadConfig();
  EXPECT_EQ(app->manager().Name(), "Reception");
  EXPECT_TRUE(app->passwords().HasFixed());

  // A damaged file changes nothing.
  spit(dir / "settings.json", "{\"name\": ");
  // Text that does not parse is told apart from a file that merely lacks the record: here name and
  // password stay, while below the password goes.
  app->reloadConfig();
  EXPECT_EQ(app->manager().Name(), "Reception");
  EXPECT_TRUE(app->passwords().HasFixed());

  // A file without a fixed password turns unattended access off.
  spit(dir / "settings.json", "{\"name\": \"Reception\"}");
  app->reloadConfig();
  EXPECT_FALSE(app->passwords().HasFixed());
}

TEST_F(AppTest, NewPasswordAndEvents) {
  const std::string first = app->Status().Password;
  const std::string next = app->NewPassword();
  // The new password replaces the old at once, and the event's payload is the bare string, not an
  // object.
  EXPECT_NE(next, first);
  EXPECT_EQ(app->Status().Password, next);
  auto events = win->events("password");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], next);

  app->setOnline(true);
  EXPECT_TRUE(app->online());
  auto status = win->events("status");
  // A count of one also shows that neither the start nor NewPassword sent a status event.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["online"], true);
}

TEST_F(AppTest, EventsBeforeTheWindowAreDropped) {
  TempDir other;
  auto a = newApp(other.path(), AppOptions{.clock = &clock});
  ASSERT_TRUE(a);
  (*a)->NewPassword();  // no window: nothing to reach, nothing breaks
  // This window is attached after the first password change. Events are not kept for it, so only
  // the second change arrives.
  auto late = std::make_shared<Recorder>();
  (*a)->startup(stop.get_token(), late);
  EXPECT_TRUE(late->events("password").empty());
  (*a)->NewPassword();
  EXPECT_EQ(late->events("password").size(), 1u);
}

TEST_F(AppTest, EndedSessionsWithALinkBecomeRecent) {
  // Taken before the clock moves, so that start and end lie five minutes apart and cannot be mixed
  // up unnoticed.
  const WallTime started = clock.wall();
  clock.advance(std::chrono::minutes(5));
  session::Info up{.SID = "s1", .Viewer = true, .PeerID = "123456789", .PeerName = "Desk",
                   .State = "ended", .SafetyCode = "123 456", .Started = started};
  // Ended, but with an error and without a safety code: the link never came up.
  session::Info neverUp = up;
  neverUp.SID = "s2";
  neverUp.SafetyCode = "";
  neverUp.Error = "Offline";
  // Has a safety code but is still connected, so it is too early to record it.
  session::Info notOver = up;
  notOver.SID = "s3";
  notOver.State = "connected";

  // The two that must be ignored go first, while the list is empty, so a wrong entry can't hide
  // behind the right one.
  app->ended(neverUp);
  app->ended(notOver);
  EXPECT_TRUE(app->book().Recent().empty());
  app->ended(up);
  auto recent = app->book().Recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].ID, "123456789");
  EXPECT_EQ(recent[0].Name, "Desk");
  EXPECT_TRUE(recent[0].Viewer);
  EXPECT_EQ(recent[0].Started, started);
  // The session record carries no end time; it is the app's clock at the call to ended().
  EXPECT_EQ(recent[0].Ended, clock.wall());
  // Kept on disk.
  EXPECT_NE(slurp(dir / "book.json").find("123456789"), std::string::npos);
}

TEST_F(AppTest, WithoutAnIDServerRunOnlineReturnsAtOnce) {
  // Nobody asks this source to stop, so a call that waited for the token would hang the test
  // instead of passing.
  std::stop_source never;
  EXPECT_TRUE(app->runOnline(never.get_token(), true));
  EXPECT_TRUE(app->runOnline(never.get_token(), false));
  // The return comes before the lock file is made, so nothing is left behind in the directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "window.lock"));
}

}  // namespace
}  // namespace tazu::app
