// The page's calls into the facade: a table of good and bad calls on a graph
// built from a temporary settings directory (no ID server), with the
// language files of testdata/ built into this test program.
#include "app/bind.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "support/tempdir.h"

namespace tazu::app {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// A window that keeps the events and answers the save dialog with `saveTo`.
class FakeWindow final : public Window {
 public:
  // Records the event under the lock, since App may raise one from a thread other than the test's;
  // the name is copied into a string because a view need not outlive the call.
  void Emit(std::string_view name, const Json& payload) override {
    std::lock_guard g(mu_);
    events.emplace_back(std::string(name), payload);
  }
  // Plays a user who picks no files: an empty list, which is a result and not an error.
  Result<std::vector<std::string>> OpenFiles(std::string_view) override {
    return std::vector<std::string>{};
  }
  // Notes what the dialog was asked before answering, so a test can tell a refusal that came
  // before the dialog from one that came after it.
  Result<std::string> SaveFile(std::string_view title, std::string_view name) override {
    std::lock_guard g(mu_);
    asked.emplace_back(std::string(title), std::string(name));
    return saveTo;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::string, std::string>> asked;
  // Left unset, it plays a user who cancels the dialog; a test that wants a file written sets it
  // to a path first.
  std::string saveTo;
};

// Gives each test its own App on a fresh settings directory. The App starts without a window; a
// test that needs events or dialogs calls open first, and the page's calls go through run.
class BindTest : public ::testing::Test {
 protected:
  // The jobs folder is made before the App, which is told of it through the options. A failed
  // newApp ends the test here, before anything uses the empty app pointer.
  void SetUp() override {
    std::filesystem::create_directories(jobs);
    AppOptions options{.clock = &clock};
    options.printJobs = jobs;
    // The system's printer is left alone: what the facade passes on is
    // the answer of these.
    options.addPrinter = []() -> tazu::Status { return fail("the printer could not be changed: add refused"); };
    // Worded differently from the refusal of addPrinter, so the table of calls shows that each
    // method reached its own function and not the other's.
    options.removePrinter = []() -> tazu::Status {
      return fail("the printer could not be changed: remove refused");
    };
    auto a = newApp(dir / "settings", std::move(options));
    ASSERT_TRUE(a) << a.error().text();
    app = std::move(*a);
  }
  // Attaches the fake window. Until this runs SaveJob answers "no window", which one test relies
  // on, so it is not part of SetUp.
  void open() { app->startup(stop.get_token(), win); }

  // The result as JSON text, or "error: " and the error's text.
  std::string run(std::string_view method, const std::string& args) {
    // A slip in a test's own arguments gets a prefix that call never produces, so it can't pass
    // for an answer of the facade.
    auto j = parseJson(args);
    if (!j) return "bad test JSON: " + j.error().text();
    auto r = call(*app, method, *j);
    if (!r) return "error: " + r.error().text();
    return dumpCompact(*r);
  }

  // The order of these members matters. They are built from the top, so jobs can be derived from
  // dir, and destroyed from the bottom, so app is gone before the clock it was given by address
  // and before the directory it works in.
  TempDir dir;
  const std::filesystem::path jobs = dir / "jobs";
  FakeClock clock;
  std::stop_source stop;
  std::shared_ptr<FakeWindow> win = std::make_shared<FakeWindow>();
  std::unique_ptr<App> app;
};

// One row of a table test. The expected text is a std::string and not a literal because some rows
// build it at run time, such as the one for MediaURL.
struct Case {
  const char* method;
  const char* args;
  std::string want;  // the result as compact JSON, or "error: " + the text
};

// The answer for a session ID that no session has; it covers the calls that need a live session,
// while End, Answer, RequestKey and CancelFile accept such an ID and answer null.
const std::string kEndedError = "error: This session has ended.";

// All rows run on one App in the order listed, so a row that changed the settings would be felt by
// those after it. No window is open and no session exists, which is why the session calls can be
// checked by their refusal alone. 4294967295 is the largest transfer number let through; the next
// test refuses the number after it.
TEST_F(BindTest, CallsWithTheirAnswers) {
  // The expected address is asked of App itself, so the row checks only that call hands it on as a
  // JSON text, not how it is made up.
  const std::string url = app->MediaURL("s1");
  const std::vector<Case> cases = {
      {"Version", "[]", "\"1.0.0\""},
      {"Sessions", "[]", "[]"},
      {"End", "[\"nope\"]", "null"},
      {"Answer", "[\"nope\", true, {\"control\": true}]", "null"},
      {"Input", "[\"nope\", {\"type\": \"move\"}]", kEndedError},
      {"ShowDisplay", "[\"nope\", \"DP-1\"]", kEndedError},
      {"SetSound", "[\"nope\", false]", kEndedError},
      {"Restart", "[\"nope\"]", kEndedError},
      {"RequestKey", "[\"nope\"]", "null"},
      {"MediaURL", "[\"s1\"]", Json(url).dump()},
      {"Chat", "[\"nope\", \"hello\"]", kEndedError},
      {"SendFiles", "[\"nope\", \"Send files\"]", kEndedError},
      {"ListFiles", "[\"nope\", \"\"]", kEndedError},
      {"GetFile", "[\"nope\", \"/etc/hostname\"]", kEndedError},
      {"CancelFile", "[\"nope\", 4294967295]", "null"},
      {"PrintJob", "[\"/etc/passwd\"]", "error: not a print job"},
      {"SaveJob", "[\"/etc/passwd\", \"Save\"]", "error: not a print job"},
      {"AddPrinter", "[]", "error: the printer could not be changed: add refused"},
      {"RemovePrinter", "[]", "error: the printer could not be changed: remove refused"},
      {"Book", "[]", "[]"},
      {"AddToBook", "[\"12\", \"Ann\"]", "error: An ID is 9 digits"},
      {"RemoveFromBook", "[\"123456789\"]", "null"},
      {"Recent", "[]", "[]"},
      {"ClearRecent", "[]", "null"},
      {"SetName", "[\"   \"]", "error: Type a name of up to 64 characters."},
      {"SetUnattended", "[\"password1\", \"password2\", {}]", "error: The passwords don't match."},
      {"SetUnattended", "[\"\", \"\", {}]", "error: The password needs at least 8 characters."},
      {"RemoveUnattended", "[]", "null"},
      {"Dictionary", "[\"de\"]", R"({"Connect":"Verbinden","Connect to {1}":"Mit {1} verbinden"})"},
      {"Dictionary", "[\"en\"]", "{}"},
      {"Dictionary", "[\"fr\"]", "{}"},  // a value that is not a text
      {"Dictionary", "[\"it\"]", "{}"},  // not JSON
      {"Dictionary", "[\"deu\"]", "{}"},
      {"Dictionary", "[\"d/\"]", "{}"},
      {"Dictionary", "[\"..\"]", "{}"},
      {"Dictionary", "[\"\"]", "{}"},
  };
  // EXPECT and not ASSERT: a failing row is reported with its method and arguments, and the rest
  // still run.
  for (const Case& c : cases)
    EXPECT_EQ(run(c.method, c.args), c.want) << c.method << " " << c.args;
}

// These rows fix the sentences word for word, and with them the order of the checks: "{}" for
// Status is refused as no list before anything is counted, and a wrong count for Connect is
// reported without looking at the types. Where the count is right, the sentence names the argument
// that does not fit.
TEST_F(BindTest, BadCallsAreRefusedWithASentence) {
  // Well over the 64 characters an answer repeats, so 236 of them must be missing from the
  // sentence.
  const std::string longName(300, 'x');
  const std::vector<Case> cases = {
      {"Nope", "[]", "error: There is no method \"Nope\"."},
      {"version", "[]", "error: There is no method \"version\"."},
      {"__proto__", "[]", "error: There is no method \"__proto__\"."},
      {"", "[]", "error: There is no method \"\"."},
      {"toJson", "[]", "error: There is no method \"toJson\"."},
      {"Status", "{}", "error: Status: the arguments must come as a list."},
      {"Status", "null", "error: Status: the arguments must come as a list."},
      {"Status", "[1]", "error: Status takes no arguments; it was given 1."},
      {"End", "[]", "error: End takes 1 argument (sid); it was given 0."},
      {"End", "[null]", "error: End: sid must be a text."},
      {"End", "[\"a\", \"b\"]", "error: End takes 1 argument (sid); it was given 2."},
      {"Connect", "[\"123456789\", \"pw\"]",
       "error: Connect takes 4 arguments (id, password, codecs, acceptChangedKey); it was given 2."},
      {"Connect", "[\"123456789\", \"pw\", [\"vp8\", 3], false]",
       "error: Connect: codecs must be a list of texts."},
      {"Connect", "[\"123456789\", \"pw\", \"vp8\", false]",
       "error: Connect: codecs must be a list of texts."},
      {"Connect", "[123456789, \"pw\", [], false]", "error: Connect: id must be a text."},
      {"Connect", "[\"123456789\", \"pw\", [], \"yes\"]",
       "error: Connect: acceptChangedKey must be true or false."},
      {"Answer", "[\"s\", 1, {}]", "error: Answer: allow must be true or false."},
      {"Answer", "[\"s\", true, {\"control\": \"yes\"}]",
       "error: Answer: rights must be an object whose rights (control, files, clipboard, sound, "
       "print, restart) are true or false."},
      {"Answer", "[\"s\", true, []]",
       "error: Answer: rights must be an object whose rights (control, files, clipboard, sound, "
       "print, restart) are true or false."},
      {"Input", "[\"s\", \"click\"]", "error: Input: event must be an object."},
      {"CancelFile", "[\"s\", -1]",
       "error: CancelFile: transfer must be a whole number from 0 to 4294967295."},
      {"CancelFile", "[\"s\", 4294967296]",
       "error: CancelFile: transfer must be a whole number from 0 to 4294967295."},
      {"CancelFile", "[\"s\", 1.5]",
       "error: CancelFile: transfer must be a whole number from 0 to 4294967295."},
      {"SetViewer", "[{\"share_clipboard\": true}]",
       "error: SetViewer: prefs must be an object with share_clipboard and accept_files, each true "
       "or false."},
      {"SetViewer", "[{\"share_clipboard\": true, \"accept_files\": 0}]",
       "error: SetViewer: prefs must be an object with share_clipboard and accept_files, each true "
       "or false."},
      {"Dictionary", "[[\"de\"]]", "error: Dictionary: code must be a text."},
      {"Dictionary", "[]", "error: Dictionary takes 1 argument (code); it was given 0."},
      {"PrintJob", "[{\"path\": \"/x\"}]", "error: PrintJob: path must be a text."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run(c.method, c.args), c.want) << c.method << " " << c.args;

  // A made-up name is cut short and escaped in the answer.
  EXPECT_EQ(run(longName, "[]"), "error: There is no method \"" + std::string(64, 'x') + "…\".");
  // The name holds a real quote and a real line break; both must come back as two-character
  // escapes, which keeps the sentence on one line.
  EXPECT_EQ(run("a\"b\n", "[]"), "error: There is no method \"a\\\"b\\n\".");
}

// Compares the bound names with a list kept here by hand. A method added to the facade but not to
// this list does not fail the name check, yet the loop below still covers it.
TEST_F(BindTest, EveryMethodIsBoundOnceAndChecksItsArgumentCount) {
  const std::vector<std::string_view> names = methods();
  // A name bound twice collapses to one entry in the set, so the sizes differ.
  const std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const char* name :
       {"Version", "Status", "NewPassword", "Connect", "End", "Sessions", "Answer", "Input",
        "ShowDisplay", "SetSound", "Restart", "RequestKey", "MediaURL", "Chat", "SendFiles",
        "ListFiles", "GetFile", "CancelFile", "PrintJob", "SaveJob", "Book", "AddToBook",
        "RemoveFromBook", "Recent", "ClearRecent", "Settings", "SetName", "SetViewer",
        "SetUnattended", "RemoveUnattended", "AddPrinter", "RemovePrinter", "Dictionary"})
    EXPECT_TRUE(unique.contains(name)) << name;
  // No method runs on a list of arguments that is far too long.
  const Json many = Json::array({"", "", "", "", "", "", "", ""});
  // Eight empty texts would fit a method's text arguments by type, so the refusal must come from
  // the count. Looking for "it was given 8." makes sure of that: an error from inside a method
  // would not contain it.
  for (std::string_view name : names) {
    auto r = call(*app, name, many);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().text().find("it was given 8."), std::string::npos) << r.error().text();
  }
}

TEST_F(BindTest, StatusPasswordAndSettingsReachTheCore) {
  // Needed before NewPassword, or there would be no window to receive the "password" event checked
  // below.
  open();
  auto status = parseJson(run("Status", "[]"));
  ASSERT_TRUE(status);
  // Compared as JSON values and not as text, so spacing does not matter.
  EXPECT_EQ(*status, toJson(app->Status()));

  const std::string fresh = run("NewPassword", "[]");
  // run gives JSON text, quotes included, so the plain password is turned into JSON before the
  // comparison. The event must carry the same password as the answer.
  EXPECT_EQ(fresh, Json(app->Status().Password).dump());
  ASSERT_FALSE(win->events.empty());
  EXPECT_EQ(win->events.back().first, "password");
  EXPECT_EQ(win->events.back().second.dump(), fresh);

  EXPECT_EQ(run("SetName", "[\"  Ann's laptop \"]"), "null");
  EXPECT_EQ(run("SetViewer", R"([{"share_clipboard": false, "accept_files": true}])"), "null");
  auto settings = parseJson(run("Settings", "[]"));
  ASSERT_TRUE(settings);
  // The spaces around the name are gone: the facade trims before it stores.
  EXPECT_EQ((*settings)["name"], "Ann's laptop");
  EXPECT_EQ((*settings)["viewer"], Json::parse(R"({"share_clipboard":false,"accept_files":true})"));
  // The configuration keeps these two the other way round: share_clipboard false is stored as
  // NoClipboard true, and accept_files true as NoFilesIn false.
  EXPECT_TRUE(app->config().get().NoClipboard);
  EXPECT_FALSE(app->config().get().NoFilesIn);

  // Rights left out of the record are not granted.
  EXPECT_EQ(run("SetUnattended", R"(["correct horse", "correct horse", {"control": true}])"),
            "null");
  // Control is the first of the six fields and the only one the call named.
  EXPECT_EQ(app->Settings().Rights, (session::Rights{true, false, false, false, false, false}));
  EXPECT_TRUE(app->Status().Unattended);
}

TEST_F(BindTest, TheAddressBookThroughThePage) {
  // An ID may be typed with spaces and hyphens and is kept as its nine digits: "123 456-789" is
  // found again below as "123456789".
  EXPECT_EQ(run("AddToBook", "[\"123 456-789\", \"  Ann \"]"), "null");
  EXPECT_EQ(run("AddToBook", "[\"987654321\", \"bob\"]"), "null");
  auto book = parseJson(run("Book", "[]"));
  ASSERT_TRUE(book);
  ASSERT_EQ(book->size(), 2u);
  // Offline: every lookup fails at once and says "not online".
  for (const Json& e : *book) {
    // The keys are collected in the order they are written. The expected order is not
    // alphabetical, so a JSON type that sorts its keys would fail here.
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "added", "online"}));
    EXPECT_EQ(e["online"], false);
  }
  EXPECT_EQ((*book)[0]["id"], "123456789");
  EXPECT_EQ((*book)[0]["name"], "Ann");
  EXPECT_EQ(run("RemoveFromBook", "[\"123456789\"]"), "null");
  book = parseJson(run("Book", "[]"));
  ASSERT_TRUE(book);
  ASSERT_EQ(book->size(), 1u);
  EXPECT_EQ((*book)[0]["id"], "987654321");
}

TEST_F(BindTest, PrintJobsOnlyFromTheirFolder) {
  // The secret lies next to the jobs folder, not in it, so "jobs/../secret.txt" names a file that
  // does exist and only the folder check can refuse it.
  spit(jobs / "Report.pdf", "%PDF-1.4 job");
  spit(dir / "secret.txt", "not for the page");
  const std::string job = (jobs / "Report.pdf").string();
  const std::string out = (dir / "saved.pdf").string();

  // Without a window there is no dialog to ask.
  EXPECT_EQ(run("SaveJob", Json::array({job, "Save"}).dump()), "error: no window");
  open();

  // Ways to miss the folder: a file beside it, one reached through "..", the folder itself under
  // two spellings, relative names that are not resolved against it, and no path at all.
  const std::vector<std::string> outside = {
      (dir / "secret.txt").string(),
      (jobs / ".." / "secret.txt").string(),
      jobs.string(),
      (jobs / ".").string(),
      "Report.pdf",
      "jobs/Report.pdf",
      "",
  };
  for (const std::string& p : outside) {
    EXPECT_EQ(run("SaveJob", Json::array({p, "Save"}).dump()), "error: not a print job") << p;
    EXPECT_EQ(run("PrintJob", Json::array({p}).dump()), "error: not a print job") << p;
  }
  // The refusals came before the dialog: the user was never asked where to save a file that may
  // not be read.
  EXPECT_TRUE(win->asked.empty());

  // Cancelled: nothing is written and it is no error.
  EXPECT_EQ(run("SaveJob", Json::array({job, "Save the job"}).dump()), "null");
  ASSERT_EQ(win->asked.size(), 1u);
  // The suggested name is the last part of the job's path, without its folder.
  EXPECT_EQ(win->asked[0], (std::pair<std::string, std::string>{"Save the job", "Report.pdf"}));
  EXPECT_FALSE(std::filesystem::exists(out));

  // From here on the dialog answers with a path, so the same call that wrote nothing above now
  // copies the job.
  win->saveTo = out;
  EXPECT_EQ(run("SaveJob", Json::array({job, "Save"}).dump()), "null");
  EXPECT_EQ(slurp(out), "%PDF-1.4 job");

  // Only PDFs are printed (printing a real one is the print tests' part).
  spit(jobs / "notes.pdf", "plain text");
  // The content decides, not the name: this file ends in .pdf but does not start like the
  // "%PDF-1.4" job above.
  EXPECT_EQ(run("PrintJob", Json::array({(jobs / "notes.pdf").string()}).dump()),
            "error: the print job is not a PDF");
  // A link inside the folder to a file elsewhere is no print job.
  std::filesystem::create_symlink(dir / "secret.txt", jobs / "link.pdf");
  // The link's own path does lie in the folder, so comparing path texts alone would let it
  // through; the check has to follow the link to its target.
  EXPECT_EQ(run("PrintJob", Json::array({(jobs / "link.pdf").string()}).dump()), "error: not a print job");
}

}  // namespace
}  // namespace tazu::app
