// The printer against a real scheduler: a private cupsd with the cups-pdf
// backend, shared by the tests of this program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "print/print.h"
#include "support/cups.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace tazu::print {
namespace {

using test::slurp;
using test::spit;

class PrintCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    server_ = new test::CupsServer();
    spool_ = new test::TempDir();
    // Other users pass through on the way to the spool folders.
    ::chmod(spool_->path().c_str(), 0755);
  }
  static void TearDownTestSuite() {
    if (spool_) (void)removePrinterHere(setup());
    delete server_;
    delete spool_;
    server_ = nullptr;
    spool_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "cupsd and cups-pdf need root";
    ASSERT_EQ(server_->error(), "");
  }

  // The real queue name inside the private scheduler; the cups-pdf
  // settings file gets a name of this test's own, so that the system's
  // printer (if any) is left alone and parallel runs do not meet.
  static print::Setup setup() {
    print::Setup s;
    s.spool = spool_->path() / "spool";
    s.backendName = "Tazu_Remote_test_" + std::to_string(::getpid());
    return s;
  }

  // Waits for the watcher to hand over `n` jobs; printing takes about a
  // second, far longer on a loaded machine.
  bool waitJobs(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(120), [&] { return jobs_.size() >= n; });
  }
  Watcher::OnJob collect() {
    return [this](const fs::path& p, const std::string& name) {
      std::lock_guard l(mu_);
      jobs_.emplace_back(p, name);
      cv_.notify_all();
    };
  }

  static test::CupsServer* server_;
  static test::TempDir* spool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<fs::path, std::string>> jobs_;
};

test::CupsServer* PrintCups::server_ = nullptr;
test::TempDir* PrintCups::spool_ = nullptr;

TEST_F(PrintCups, PrintedTextArrivesAsOnePdfAndPrintsOnAnotherPrinter) {
  print::Setup s = setup();
  ASSERT_TRUE(addPrinterHere(s)) << server_->log();
  EXPECT_TRUE(Installed(kQueue));
  ASSERT_TRUE(addPrinterHere(s)) << "adding again updates the queue";
  struct stat st {};
  ASSERT_EQ(::stat(s.spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  std::string out;
  ASSERT_EQ(test::run({"lpstat", "-l", "-p", kQueue}, &out), 0) << out;
  EXPECT_NE(out.find("Tazu Remote"), std::string::npos) << out;

  // Two watchers, like two sessions on one computer: one job, one hand-over.
  auto w1 = Watcher::start(s.spool / "root", collect());
  auto w2 = Watcher::start(s.spool / "root", collect());
  ASSERT_TRUE(w1 && w2);
  spit(spool_->path() / "letter.txt", "Dear viewer,\nthis came out of a printer.\n");
  ASSERT_EQ(test::run({"lp", "-d", kQueue, "-t", "reports/Q3 summary", (spool_->path() / "letter.txt").string()},
                      &out),
            0)
      << out;
  ASSERT_TRUE(waitJobs(1)) << server_->log();

  // Printing a job on the default destination sends it through CUPS: here
  // another cups-pdf queue, whose folder a third watcher follows.
  print::Setup office = setup();
  office.queue = "Office_" + std::to_string(::getpid());
  office.backendName = office.queue;
  office.spool = spool_->path() / "office";
  ASSERT_TRUE(addPrinterHere(office)) << server_->log();
  auto w3 = Watcher::start(office.spool / "root", collect());
  ASSERT_TRUE(w3);
  ASSERT_EQ(test::run({"lpadmin", "-d", office.queue}, &out), 0) << out;
  test::TempDir jobs;
  fs::path job = jobs / "job.pdf";
  {
    std::lock_guard l(mu_);
    ASSERT_TRUE(saveJob(jobs_[0].first, job));
  }
  ASSERT_TRUE(printJob(job));
  ASSERT_TRUE(waitJobs(2)) << server_->log();

  // With the Tazu Remote printer as the default the job is not printed
  // there (it would come straight back); with no PDF handler either, that
  // is a failure that says so.
  ASSERT_EQ(test::run({"lpadmin", "-d", kQueue}, &out), 0) << out;
  {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    Status back = printJob(job);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().text().find("(the default printer is the Tazu Remote printer)"), std::string::npos)
        << back.error().text();
  }
  ASSERT_EQ(test::run({"lpstat", "-o", kQueue}, &out), 0) << out;
  EXPECT_EQ(out, "") << "a job was queued on the Tazu Remote printer";
  w1->reset();
  w2->reset();
  w3->reset();
  ASSERT_TRUE(removePrinterHere(office)) << server_->log();

  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_EQ(jobs_[0].first.parent_path(), s.spool / "root");
  EXPECT_EQ(jobs_[1].first.parent_path(), office.spool / "root");
  for (auto& [path, name] : jobs_) {
    EXPECT_TRUE(isWholePdf(path)) << path;
    EXPECT_EQ(path.filename().string()[0], '.');
    EXPECT_TRUE(name.ends_with(".pdf")) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
  }
  EXPECT_NE(jobs_[0].second.find("summary"), std::string::npos) << jobs_[0].second;
  // Nothing but the claimed job is left in each folder.
  for (const fs::path& folder : {s.spool / "root", office.spool / "root"}) {
    size_t files = 0;
    for (auto& e : fs::directory_iterator(folder)) {
      ++files;
      EXPECT_EQ(e.path().filename().string()[0], '.') << e.path();
    }
    EXPECT_EQ(files, 1u) << folder;
  }
}

// Runs `args` as the user "nobody"; its exit status.
int asNobody(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> all{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  all.insert(all.end(), args.begin(), args.end());
  return test::run(all, out);
}

// Each user's jobs land in a folder of that user's own, which no other user
// can list or read, and the spool folder lists nobody's folders.
TEST_F(PrintCups, EachUsersJobsAreThatUsersOnly) {
  print::Setup s = setup();
  s.spool = spool_->path() / "users";
  ASSERT_TRUE(addPrinterHere(s)) << server_->log();
  const fs::path mine = userSpool(s.spool), theirs = s.spool / "nobody";
  ASSERT_EQ(mine, s.spool / "root");
  // Both watchers start before either folder exists.
  auto w1 = Watcher::start(mine, collect());
  auto w2 = Watcher::start(theirs, collect());
  ASSERT_TRUE(w1 && w2);
  spit(spool_->path() / "secret.txt", "Salaries, 2027\n");
  std::string out;
  ASSERT_EQ(test::run({"lp", "-d", kQueue, "-t", "payroll", (spool_->path() / "secret.txt").string()}, &out), 0)
      << out;
  ASSERT_EQ(test::run({"lp", "-U", "nobody", "-d", kQueue, "-t", "nobody letter",
                       (spool_->path() / "secret.txt").string()},
                      &out),
            0)
      << out;
  ASSERT_TRUE(waitJobs(2)) << server_->log();
  w1->reset();
  w2->reset();

  struct stat st {};
  ASSERT_EQ(::stat(s.spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  fs::path rootJob, nobodyJob;
  for (auto& [path, name] : jobs_) {
    (path.parent_path() == mine ? rootJob : nobodyJob) = path;
    EXPECT_NE(name.find(path.parent_path() == mine ? "payroll" : "letter"), std::string::npos) << name;
  }
  ASSERT_EQ(rootJob.parent_path(), mine);
  ASSERT_EQ(nobodyJob.parent_path(), theirs);
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  for (auto [folder, job, uid] : {std::tuple{mine, rootJob, uid_t(0)}, std::tuple{theirs, nobodyJob, nobody}}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, uid) << folder;
    ASSERT_EQ(::stat(job.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << job;
    EXPECT_EQ(st.st_uid, uid) << job;
  }

  // What "nobody" can and cannot do: its own folder and job, nothing else.
  struct Case {
    std::vector<std::string> args;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {{"ls", "-a", s.spool.string()}, false},
           {{"ls", "-a", mine.string()}, false},
           {{"cat", rootJob.string()}, false},
           {{"ls", "-a", theirs.string()}, true},
           {{"cat", nobodyJob.string()}, true},
       }) {
    EXPECT_EQ(asNobody(c.args, &out) == 0, c.allowed) << c.args[0] << " " << c.args.back() << ": " << out;
  }
}

TEST_F(PrintCups, RemoveTakesTheQueueAndItsSettings) {
  print::Setup s = setup();
  ASSERT_TRUE(addPrinterHere(s)) << server_->log();
  fs::path conf = s.confDir / ("cups-pdf-" + s.backendName + ".conf");
  std::string text = slurp(conf);
  EXPECT_NE(text.find("Out " + s.spool.string() + "/${USER}\n"), std::string::npos) << text;
  ASSERT_TRUE(Installed(kQueue));

  ASSERT_TRUE(removePrinterHere(s));
  EXPECT_FALSE(Installed(kQueue));
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_TRUE(fs::is_directory(s.spool)) << "jobs already there stay";
  EXPECT_TRUE(removePrinterHere(s)) << "a missing queue is no error";
}

TEST_F(PrintCups, AddFailsWithAClearSentence) {
  print::Setup s = setup();
  s.queue = "Tazu_Remote_broken";
  s.ppd = "/nonexistent/driver.ppd";
  auto r = addPrinterHere(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("the printer could not be changed: ")) << r.error().text();
  EXPECT_FALSE(Installed(s.queue));

  print::Setup bad = setup();
  bad.queue = "has space";  // lpadmin refuses such names
  r = addPrinterHere(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("the printer could not be changed: ")) << r.error().text();
  EXPECT_GT(r.error().text().size(), std::string("the printer could not be changed: ").size() + 5);
  (void)removePrinterHere(bad);
}

}  // namespace
}  // namespace tazu::print
