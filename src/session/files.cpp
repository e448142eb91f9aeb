// Files and print jobs in a session: the file-transfer engine on "files",
// the host's print watcher, and the reports that reach the page.
//
// The engine is made at admission when files or print are granted, lives in
// the session until its end, and is then closed and destroyed on a task of
// its own: the engine's streaming threads call back into the session, so the
// last reference must never be dropped on one of them.
#include <atomic>
#include <deque>
#include <system_error>

#include "base/log.h"
#include "print/print.h"
#include "session/manager.h"
#include "session/session.h"

namespace tazu::session {

namespace {

constexpr std::string_view kGoing = "going";
constexpr std::string_view kDone = "done";

// What the viewer keeps of "files" messages that come before its engine:
// more than the sender's unacknowledged window, and bounded.
constexpr size_t kEarlyMessages = 256;
constexpr size_t kEarlyBytes = size_t{4} << 20;

}  // namespace

// Hands "files" messages to the engine, in arrival order, and keeps those
// that come before it. Its lock is held while the engine handles a message,
// so the kept ones always go first.
struct Session::FilesGate {
  std::mutex mu;
  bool hooked = false;
  bool closed = false;
  std::shared_ptr<files::Transfer> engine;
  std::deque<Bytes> early;
  size_t earlyBytes = 0;

  void handle(std::span<const uint8_t> data) {
    std::lock_guard g(mu);
    if (closed) return;
    if (engine) return engine->Handle(data);
    if (early.size() >= kEarlyMessages || earlyBytes + data.size() > kEarlyBytes) return;
    early.emplace_back(data.begin(), data.end());
    earlyBytes += data.size();
  }
};

std::shared_ptr<Session::FilesGate> Session::filesGate() {
  std::shared_ptr<FilesGate> gate;
  {
    std::lock_guard g(mu_);
    if (!filesGate_) filesGate_ = std::make_shared<FilesGate>();
    gate = filesGate_;
  }
  std::lock_guard g(gate->mu);
  if (!gate->hooked) {
    gate->hooked = true;
    std::shared_ptr<peer::Link> l = link();
    if (peer::Channel* ch = l ? l->Channel("files") : nullptr)
      (void)ch->onMessage([w = std::weak_ptr<FilesGate>(gate)](std::span<const uint8_t> data, bool) {
        if (std::shared_ptr<FilesGate> gate = w.lock()) gate->handle(data);
      });
  }
  return gate;
}

void Session::holdFiles() { (void)filesGate(); }

void Session::startFiles(const session::Rights& rights) {
  const Extras e = admitExtras(rights);
  if (!e.files && !e.print) return;
  std::shared_ptr<peer::Link> l = link();
  peer::Channel* ch = l ? l->Channel("files") : nullptr;
  if (!ch) return;
  const Options& o = m_.options();
  files::Options fo{.Host = !viewer_, .Files = e.files, .Print = e.print, .NoIncoming = e.noIncoming};
  if (o.downloads) fo.Downloads = o.downloads();
  if (viewer_ && e.print && o.printJobs) {
    if (auto dir = o.printJobs())
      fo.PrintDir = *dir;
    else
      logLine("print: print jobs can't be received: " + dir.error().text());
  }
  std::weak_ptr<Session> weak = weak_from_this();
  auto t = std::make_shared<files::Transfer>(
      *ch, std::move(fo),
      [weak](const files::Event& ev) {
        if (std::shared_ptr<Session> s = weak.lock()) s->transferEvent(ev);
      },
      clock());
  {
    std::lock_guard g(mu_);
    if (ended_) return;  // ending already: the engine is never used
    transfer_ = t;
  }
  std::shared_ptr<FilesGate> gate = filesGate();
  std::lock_guard g(gate->mu);
  if (gate->closed) return;
  for (const Bytes& m : gate->early) t->Handle(m);
  gate->early.clear();
  gate->earlyBytes = 0;
  gate->engine = t;
}

void Session::watchPrinter(const Extras& e) {
  if (viewer_ || !e.print) return;
  std::weak_ptr<Session> weak = weak_from_this();
  spawn([weak, spool = m_.options().spool](std::stop_token stop) {
    auto st = print::watch(stop, spool, [weak](const std::filesystem::path& path, const std::string& name) {
      if (std::shared_ptr<Session> s = weak.lock()) s->printJob(path, name);
    });
    if (!st) {
      // Once per process: a computer without the printer says so once.
      static std::atomic<bool> said{false};
      if (!said.exchange(true)) logLine("print: print jobs are not sent: " + st.error().text());
    }
  });
}

void Session::closeFiles(std::shared_ptr<files::Transfer> t) {
  if (t) t->Close();
  std::shared_ptr<FilesGate> gate;
  {
    std::lock_guard g(mu_);
    gate = filesGate_;
  }
  if (gate) {
    std::lock_guard g(gate->mu);
    gate->closed = true;
    gate->engine.reset();
    gate->early.clear();
  }
  if (!t) return;
  // Destroyed on a task: it waits for the streaming threads, which may be
  // the very thread that ends the session.
  spawn([t = std::move(t)](std::stop_token) mutable { t.reset(); });
}

void Session::printJob(const std::filesystem::path& path, const std::string& name) {
  std::shared_ptr<files::Transfer> t = transfer();
  if (!t) return;
  auto id = t->SendPrintJob(path, name);
  if (!id) {
    logLine("print: a print job was not sent: " + id.error().text());
    return;  // the spool file stays
  }
  bool over = false;
  {
    std::lock_guard g(mu_);
    // The transfer may have ended before its id was known here.
    over = printOver_.erase(*id) > 0;
    if (!over) printing_[*id] = path;
  }
  if (over) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

void Session::transferEvent(const files::Event& e) {
  if (e.Print && e.State != kGoing) {
    std::optional<std::filesystem::path> spooled;
    {
      std::lock_guard g(mu_);
      if (auto it = printing_.find(e.ID); it != printing_.end()) {
        spooled = it->second;
        printing_.erase(it);
      } else if (e.Out) {
        printOver_.insert(e.ID);
      }
    }
    if (spooled) {
      std::error_code ec;
      std::filesystem::remove(*spooled, ec);
    }
    if (e.State == kDone && !e.Out)
      m_.emit("printjob", Json{{"sid", sid_}, {"name", e.Name}, {"path", e.Path}});
  }
  m_.emit("transfer", Json{{"sid", sid_}, {"transfer", files::toJson(e)}});
}

std::shared_ptr<files::Transfer> Session::transfer() const {
  std::lock_guard g(mu_);
  return transfer_;
}

Result<std::shared_ptr<files::Transfer>> Manager::Transfer(std::string_view sid) const {
  auto s = get(sid);
  if (!s) return fail(s.error());
  std::shared_ptr<files::Transfer> t = (*s)->transfer();
  if (!t) return fail(Error(std::string(kNoFiles)));
  return t;
}

}  // namespace tazu::session
