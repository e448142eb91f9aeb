#include "session/files.h"

#include <atomic>
#include <deque>
#include <system_error>

#include "base/log.h"
#include "files/transfer.h"
#include "print/print.h"
#include "session/manager.h"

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
struct Files::Gate {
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

std::shared_ptr<Files::Gate> Files::gate() {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard g(mu_);
    if (!gate_) gate_ = std::make_shared<Gate>();
    gate = gate_;
  }
  std::lock_guard g(gate->mu);
  if (!gate->hooked) {
    gate->hooked = true;
    std::shared_ptr<peer::Link> l = s_.link();
    if (peer::Channel* ch = l ? l->Channel("files") : nullptr)
      (void)ch->onMessage([w = std::weak_ptr<Gate>(gate)](std::span<const uint8_t> data, bool) {
        if (std::shared_ptr<Gate> gate = w.lock()) gate->handle(data);
      });
  }
  return gate;
}

void Files::hold() { (void)gate(); }

void Files::start(const Session::Extras& e) {
  if (!e.files && !e.print) return;
  std::shared_ptr<peer::Link> l = s_.link();
  peer::Channel* ch = l ? l->Channel("files") : nullptr;
  if (!ch) return;
  const Options& o = s_.options();
  const bool viewer = s_.viewer();
  files::Options fo{.Host = !viewer, .Files = e.files, .Print = e.print, .NoIncoming = e.noIncoming};
  if (o.downloads) fo.Downloads = o.downloads();
  if (viewer && e.print && o.printJobs) {
    if (auto dir = o.printJobs())
      fo.PrintDir = *dir;
    else
      logLine("print: print jobs can't be received: " + dir.error().text());
  }
  std::weak_ptr<Session> weak = s_.weak_from_this();
  auto t = std::make_shared<files::Transfer>(
      *ch, std::move(fo),
      [weak](const files::Event& ev) {
        if (std::shared_ptr<Session> s = weak.lock()) s->files().event(ev);
      },
      s_.clock());
  {
    std::lock_guard g(mu_);
    if (closed_) return;  // ending already: the engine is never used
    transfer_ = t;
  }
  std::shared_ptr<Gate> gate = this->gate();
  std::lock_guard g(gate->mu);
  if (gate->closed) return;
  for (const Bytes& m : gate->early) t->Handle(m);
  gate->early.clear();
  gate->earlyBytes = 0;
  gate->engine = t;
}

void Files::watchPrinter() {
  std::weak_ptr<Session> weak = s_.weak_from_this();
  s_.spawn([weak, spool = s_.options().spool](std::stop_token stop) {
    auto st = print::watch(stop, spool, [weak](const std::filesystem::path& path, const std::string& name) {
      if (std::shared_ptr<Session> s = weak.lock()) s->files().printJob(path, name);
    });
    if (!st) {
      // Once per process: a computer without the printer says so once.
      static std::atomic<bool> said{false};
      if (!said.exchange(true)) logLine("print: print jobs are not sent: " + st.error().text());
    }
  });
}

void Files::close() {
  std::shared_ptr<files::Transfer> t;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    t = std::move(transfer_);
    gate = gate_;
  }
  if (t) t->Close();
  if (gate) {
    std::lock_guard g(gate->mu);
    gate->closed = true;
    gate->engine.reset();
    gate->early.clear();
  }
  if (!t) return;
  // Destroyed on a task: it waits for the streaming threads, which may be
  // the very thread that ends the session.
  s_.spawn([t = std::move(t)](std::stop_token) mutable { t.reset(); });
}

void Files::printJob(const std::filesystem::path& path, const std::string& name) {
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

void Files::event(const files::Event& e) {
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
      s_.manager().emit("printjob", Json{{"sid", s_.sid()}, {"name", e.Name}, {"path", e.Path}});
  }
  s_.manager().emit("transfer", Json{{"sid", s_.sid()}, {"transfer", files::toJson(e)}});
}

std::shared_ptr<files::Transfer> Files::transfer() const {
  std::lock_guard g(mu_);
  return transfer_;
}

}  // namespace tazu::session
