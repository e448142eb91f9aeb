/*
 * Exercises the printing helpers and the spool watcher on throwaway folders, without setting up a
 * print queue. The helper tests run tables of inputs through PDF detection, naming, folder
 * confinement, saving and printing. In the watcher tests a file put into a spool folder is claimed
 * by rename on the watcher's thread, whose callback appends it to a mutex-guarded list; the test
 * thread sleeps until enough entries are there. Stopping the watcher joins its thread, so exact
 * lists are compared only after that. Some tests change TZ, XDG_CACHE_HOME or HOME, which affects
 * the whole process.
 */
#include "print/print.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "support/tempdir.h"

namespace tazu::print {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// 50 bytes in all, with the end marker starting at byte 44; the size and half-file cases below
// depend on this layout.
const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";

// Collects what a watcher hands over and waits for it.
struct Jobs {
  std::mutex mu;
  std::condition_variable cv;
  // Filled on watcher threads, so it is read under `mu` until those watchers are stopped.
  std::vector<std::pair<fs::path, std::string>> got;

  Watcher::OnJob callback() {
    return [this](const fs::path& p, const std::string& name) {
      std::lock_guard l(mu);
      got.emplace_back(p, name);
      cv.notify_all();
    };
  }
  // Waits until `n` jobs arrived (bounded, generous under load).
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    // The predicate is checked before sleeping, so jobs that arrived before the call count too;
    // false means the time ran out.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return got.size() >= n; });
  }
  std::vector<std::string> names() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& g : got) out.push_back(g.second);
    return out;
  }
};

TEST(PrintFiles, WholePdfNeedsHeadAndEnd) {
  TempDir t;
  // The padding decides the two last cases: 50 + 2000 bytes puts the last 1024 at offset 1026,
  // past the marker at 44, while 50 + 500 bytes lies wholly within the last 1024.
  struct Case {
    const char* what;
    std::string data;
    bool whole;
  } cases[] = {
      {"whole", kPdf, true},
      {"no end yet", "%PDF-1.4\n1 0 obj << >> endobj\n", false},
      {"not a pdf", "hello world, this is text\n%%EOF\n", false},
      {"empty", "", false},
      {"end far before the last 1024 bytes", kPdf + std::string(2000, ' '), false},
      {"end followed by a line feed and padding", kPdf + std::string(500, '\n'), true},
  };
  for (auto& c : cases) {
    spit(t / "f.pdf", c.data);
    EXPECT_EQ(isWholePdf(t / "f.pdf"), c.whole) << c.what;
  }
  EXPECT_FALSE(isWholePdf(t / "missing.pdf"));
}

TEST(PrintFiles, HiddenNameAndSafeNames) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The stamp is in local time, so the expected text holds only with the zone pinned to UTC above.
  // The trailing 042 of the count is the millisecond part.
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765809005042));
  EXPECT_EQ(hiddenName("job_3-report.pdf", when), ".20251215-143005.042-job_3-report.pdf");

  // A backslash separates path elements just as a slash does, each control character becomes one
  // underscore, and a name with nothing usable left turns into "job".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},        {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\a.pdf", "a.pdf"},    {"bad\nname\x01.pdf", "bad_name_.pdf"},
      {"..", "job"},                       {" . . ", "job"},
      {"", "job"},                         {"dir/", "job"},
  };
  for (auto& c : cases) EXPECT_EQ(safeJobName(c.in), c.out) << c.in;
}

TEST(PrintJobsFolder, FollowsCacheHomeAndIsPrivate) {
  TempDir t;
  ::setenv("XDG_CACHE_HOME", (t / "cache").c_str(), 1);
  EXPECT_EQ(jobsFolder(), t / "cache" / "Tazu Remote" / "print jobs");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", t.path().c_str(), 1);
  EXPECT_EQ(jobsFolder(), t / ".cache" / "Tazu Remote" / "print jobs");
  auto dir = jobsDir();
  ASSERT_TRUE(dir) << dir.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::unsetenv("HOME");
  EXPECT_TRUE(jobsFolder().empty());
  auto none = jobsDir();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoJobsFolder));
}

TEST(PrintJobsFolder, OnlyJobAcceptsFilesInsideOnly) {
  TempDir t;
  fs::path jobs = t / "jobs";
  spit(jobs / "a.pdf", kPdf);
  spit(jobs / "sub" / "b.pdf", kPdf);
  spit(t / "outside.pdf", kPdf);
  fs::create_symlink(t / "outside.pdf", jobs / "link.pdf");
  fs::create_directory_symlink(t.path(), jobs / "up");

  // Containment is judged on resolved path elements: "jobs2" shares the text prefix "jobs" but is
  // outside, and both links sit inside yet lead out. The folder itself is not a job, and relative
  // paths are refused.
  struct Case {
    fs::path path;
    bool ok;
  } cases[] = {
      {jobs / "a.pdf", true},
      {jobs / "sub" / "b.pdf", true},
      {jobs / "new.pdf", true},  // not there yet: still inside
      {jobs, false},
      {jobs / ".", false},
      {jobs / ".." / "outside.pdf", false},
      {jobs / "sub" / ".." / ".." / "outside.pdf", false},
      {t / "outside.pdf", false},
      {"/etc/passwd", false},
      {"a.pdf", false},
      {"../jobs/a.pdf", false},
      {"", false},
      {jobs / "link.pdf", false},
      {jobs / "up" / "outside.pdf", false},
      {t / "jobs2" / "a.pdf", false},
  };
  for (auto& c : cases) {
    auto r = onlyJob(c.path, jobs);
    EXPECT_EQ(bool(r), c.ok) << c.path;
    if (!r) {
      EXPECT_TRUE(r.error().is(kNotJob)) << c.path;
    }
  }
  // An empty folder is what jobsFolder() gives without a home; it must refuse everything rather
  // than match any path.
  auto r = onlyJob(jobs / "a.pdf", fs::path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotJob));
}

TEST(PrintJobsFolder, SaveCopiesAndNeverLosesTheJob) {
  TempDir t;
  std::string big(300 * 1024, 'x');
  spit(t / "job.pdf", kPdf + big);
  spit(t / "there.pdf", "older and longer content that is replaced entirely .........");
  ASSERT_TRUE(saveJob(t / "job.pdf", t / "copy.pdf"));
  EXPECT_EQ(slurp(t / "copy.pdf"), kPdf + big);
  ASSERT_TRUE(saveJob(t / "job.pdf", t / "there.pdf"));
  EXPECT_EQ(slurp(t / "there.pdf"), kPdf + big);

  // The same file under another spelling, which comparing path strings would miss. Truncating the
  // destination first would empty the job.
  auto self = saveJob(t / "job.pdf", t / "." / "job.pdf");
  EXPECT_FALSE(self);
  EXPECT_EQ(slurp(t / "job.pdf"), kPdf + big);

  // A source that cannot be read must leave no empty destination behind.
  auto missing = saveJob(t / "none.pdf", t / "x.pdf");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("none.pdf"), std::string::npos);
  EXPECT_FALSE(fs::exists(t / "x.pdf"));
  EXPECT_FALSE(saveJob(t / "job.pdf", t / "no" / "such" / "folder.pdf"));
}

TEST(PrintJobsFolder, PrintingSomethingElseIsNotAPdf) {
  TempDir t;
  spit(t / "job.pdf", "plain text\n");
  spit(t / "job.txt", kPdf);
  // Each file breaks one condition: wrong content, wrong extension, not there.
  for (auto* name : {"job.pdf", "job.txt", "missing.pdf"}) {
    auto r = printJob(t / name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(kNotPdf)) << name;
  }
}

TEST(PrintWatcher, HandsOverFinishedPdfsOnlyOnce) {
  TempDir t;
  fs::path spool = t / "spool";
  // A folder with a PDF's name passes the name check and is dropped because it is not a regular
  // file.
  fs::create_directories(spool / "b.pdf");
  spit(spool / "early.pdf", kPdf);  // there before the watcher starts
  // Declared before the watcher so that it is destroyed after it: the callback holds a pointer to
  // this object, even when an assertion returns early.
  Jobs jobs;
  auto w = Watcher::start(spool, jobs.callback());
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(jobs.waitFor(1));

  // Written directly, the way a printer backend does: the first close
  // leaves half a PDF, which must not be sent.
  {
    int fd = ::open((spool / "half.pdf").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The first 20 bytes stop inside the object line, so the header is there but the end marker is
    // not.
    ASSERT_EQ(::write(fd, kPdf.data(), 20), 20);
    ::close(fd);
  }
  spit(spool / "a.txt", kPdf);
  spit(spool / ".x.pdf", kPdf);
  spit(spool / "empty.pdf", "");
  spit(spool / "text.pdf", "just some text\n");
  spit(t / "elsewhere.pdf", kPdf);
  // Creating a link raises neither a close nor a move event, and a listing that met it would stop
  // at the link itself, as it is not followed.
  fs::create_symlink(t / "elsewhere.pdf", spool / "link.pdf");
  // Moved in whole, with an upper-case extension.
  spit(t / "Report.PDF", kPdf);
  fs::rename(t / "Report.PDF", spool / "Report.PDF");
  // Events come in order, so once this job arrives the files written before it have already been
  // looked at and passed over.
  ASSERT_TRUE(jobs.waitFor(2));

  // The rest of the half-written job arrives.
  {
    // Appending and closing raises a second close event, and this time the file is whole.
    int fd = ::open((spool / "half.pdf").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kPdf.data() + 20, kPdf.size() - 20), ssize_t(kPdf.size() - 20));
    ::close(fd);
  }
  ASSERT_TRUE(jobs.waitFor(3));
  w->reset();  // stops and joins: nothing more can arrive

  EXPECT_EQ(jobs.names(), (std::vector<std::string>{"early.pdf", "Report.PDF", "half.pdf"}));
  for (auto& [path, name] : jobs.got) {
    EXPECT_EQ(path.parent_path(), spool);
    std::string file = path.filename().string();
    EXPECT_EQ(file[0], '.') << file;
    EXPECT_TRUE(file.ends_with("-" + name)) << file;
    EXPECT_EQ(slurp(path), kPdf);
    EXPECT_FALSE(fs::exists(spool / name));
  }
  // symlink_status looks at the link itself, not at its target.
  for (auto* left : {"a.txt", ".x.pdf", "empty.pdf", "text.pdf", "link.pdf", "b.pdf"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(spool / left))) << left;
}

TEST(PrintWatcher, TwoWatchersClaimEachJobOnce) {
  TempDir t;
  fs::path spool = t / "spool";
  fs::create_directories(spool);
  Jobs jobs;  // both hand over into one list
  auto wa = Watcher::start(spool, jobs.callback());
  auto wb = Watcher::start(spool, jobs.callback());
  ASSERT_TRUE(wa && wb);
  constexpr size_t kJobs = 20;
  for (size_t i = 0; i < kJobs; ++i) {
    spit(t / "j.tmp", kPdf);
    // Renaming makes each job appear complete, so both watchers may go for the same name; the
    // loser's rename fails and it hands over nothing.
    fs::rename(t / "j.tmp", spool / ("job" + std::to_string(i) + ".pdf"));
  }
  EXPECT_TRUE(jobs.waitFor(kJobs));
  wa->reset();
  wb->reset();
  auto names = jobs.names();
  EXPECT_EQ(names.size(), kJobs);
  // The count alone could hide a duplicate paired with a loss: one job twice and another missing
  // is still 20 names, but only 19 distinct ones.
  std::set<std::string> seen(names.begin(), names.end());
  EXPECT_EQ(seen.size(), kJobs);
}

// A user's folder appears with that user's first job: a watch started before
// it waits for it and hands over what lands there.
TEST(PrintWatcher, WaitsForAFolderThatDoesNotExistYet) {
  TempDir t;
  fs::path spool = t / "spool" / "someone";
  Jobs jobs;
  auto w = Watcher::start(spool, jobs.callback());
  // Starting succeeds although the folder is missing: the task retries every second, and a job
  // that lands before the watch begins is found by the first listing.
  ASSERT_TRUE(w) << w.error().text();
  fs::create_directories(spool);
  spit(t / "j.tmp", kPdf);
  fs::rename(t / "j.tmp", spool / "first.pdf");
  ASSERT_TRUE(jobs.waitFor(1));
  w->reset();
  EXPECT_EQ(jobs.names(), std::vector<std::string>{"first.pdf"});
}

TEST(PrintWatcher, AFolderThatCannotBeWatchedIsAnError) {
  TempDir t;
  spit(t / "file", "not a folder");
  auto w = Watcher::start(t / "file", [](const fs::path&, const std::string&) {});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text().find("file"), std::string::npos);
  std::stop_source stop;
  // Runs on this thread with a stop that is never requested, so it returns only because an
  // existing non-folder ends the retries.
  Status st = watch(stop.get_token(), t / "file", [](const fs::path&, const std::string&) {});
  ASSERT_FALSE(st);
  // An empty path is refused up front; it never exists, so it would otherwise be waited for
  // without end.
  EXPECT_FALSE(watch(stop.get_token(), fs::path(), [](const fs::path&, const std::string&) {}));
}

}  // namespace
}  // namespace tazu::print
