#include "app/held.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <mutex>

#include "app/snapshot.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/time.h"
#include "session/session.h"

namespace tazu::app {

namespace {

using Clk = std::chrono::steady_clock;

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The window of a command: keeps the events, answers the open dialog with
// the files of the command line.
class Held final : public Window {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    if (name == "session" || name == "status" || name == "transfer" || name == "printjob")
      (void)events_.tryPush({std::string(name), payload});
  }
  Result<std::vector<std::string>> OpenFiles(std::string_view) override {
    std::lock_guard g(mu_);
    return files_;
  }
  Result<std::string> SaveFile(std::string_view, std::string_view) override {
    return fail(Error(std::string(kNoWindow)));
  }
  void choose(std::vector<std::string> files) {
    std::lock_guard g(mu_);
    files_ = std::move(files);
  }

  // Signs in, rings and waits for the admission. The failure is the
  // sentence to show.
  // `self` is this window, shared with the App, which may outlive the command.
  tazu::Status open(App& app, const HeldRequest& req, std::stop_token stop, std::shared_ptr<Window> self) {
    app_ = &app;
    stop_ = stop;
    const Instant deadline = Clk::now() + kSnapshotLimit;
    app.startup(stop, std::move(self));
    if (app.client().URL.empty()) return fail(Error(std::string(session::kNotConnectedSentence)));
    const Instant signIn = std::min(deadline, Clk::now() + kSignInLimit);
    while (!app.online()) {
      auto ev = events_.pop(signIn, stop);
      if (stop.stop_requested()) return fail(Error(std::string(kCancelled)));
      if (!ev && !app.online()) return fail(Error(std::string(session::kNotConnectedSentence)));
    }
    auto sid = app.Connect(req.id, req.password, {"vp8", "h264"}, req.acceptChangedKey);
    if (!sid) return fail(stop.stop_requested() ? Error(std::string(kCancelled)) : sid.error());
    sid_ = *sid;
    return follow([&](const std::string&, const Json&) { return state_ == session::kConnected; }, deadline);
  }

  // Takes events until `done` (given each event of this session, after it
  // was applied) holds. Fails with the session's sentence when it ended,
  // kNoAnswerSentence at the deadline, kCancelled on stop.
  tazu::Status follow(const std::function<bool(const std::string&, const Json&)>& done,
                      Instant deadline = Instant::max()) {
    for (;;) {
      auto ev = events_.pop(deadline, stop_);
      if (stop_.stop_requested()) return fail(Error(std::string(kCancelled)));
      if (!ev) return fail(Error(std::string(kNoAnswerSentence)));
      if (text(ev->second, "sid") != sid_) continue;
      if (ev->first == "session") {
        state_ = text(ev->second, "state");
        error_ = text(ev->second, "error");
        relayed_ = ev->second.value("relayed", false);
        rtt_ = ev->second.value("rtt", int64_t{0});
        if (auto r = ev->second.find("rights"); r != ev->second.end() && r->is_object())
          soundRight_ = r->value("sound", false);
      }
      if (done(ev->first, ev->second)) return ok();
      if (state_ == session::kEnded)
        return fail(Error(error_.empty() ? std::string(session::kEndedByPeer) : error_));
    }
  }

  // Ends the session and waits briefly for its end, so that "bye" leaves
  // and the recent session is recorded before the process goes.
  void close() {
    if (sid_.empty() || state_ == session::kEnded) return;
    app_->End(sid_);
    const Instant until = Clk::now() + std::chrono::seconds(3);
    while (state_ != session::kEnded) {
      auto ev = events_.pop(until);
      if (!ev) break;
      if (ev->first == "session" && text(ev->second, "sid") == sid_) state_ = text(ev->second, "state");
    }
  }

  const std::string& sid() const { return sid_; }
  bool relayed() const { return relayed_; }
  int64_t rtt() const { return rtt_; }
  // Whether the host shares its sound in this session.
  bool soundRight() const { return soundRight_; }

  static constexpr std::string_view kCancelled = "Cancelled.";

 private:
  App* app_ = nullptr;
  std::stop_token stop_;
  Queue<std::pair<std::string, Json>> events_{16384};
  std::mutex mu_;
  std::vector<std::string> files_;  // guarded by mu_
  std::string sid_, state_, error_;
  bool relayed_ = false;
  bool soundRight_ = false;
  int64_t rtt_ = 0;
};

// Ends the held session on every way out.
struct Closer {
  Held& h;
  ~Closer() { h.close(); }
};

int failed(std::ostream& err, const Error& e) {
  err << e.text() << "\n";
  return 1;
}

std::string percent(int64_t done, int64_t size) {
  return size <= 0 ? "100%" : std::to_string(done * 100 / size) + "%";
}

// Follows the transfers of one direction until `count` of them have ended;
// prints a line for each. False when one failed.
tazu::Status followTransfers(Held& h, bool out, size_t count, std::ostream& o, std::ostream& err, bool progress,
                             bool& allDone) {
  std::map<uint32_t, std::string> ended;
  allDone = true;
  return h.follow([&](const std::string& name, const Json& ev) {
    if (name != "transfer") return false;
    const Json& t = ev["transfer"];
    if (t.value("out", false) != out || t.value("print", false)) return false;
    const uint32_t id = t.value("id", 0u);
    const std::string state = t.value("state", "");
    const std::string file = t.value("name", "");
    if (state == "going") {
      if (progress) err << "\r" << (out ? "Sending " : "Receiving ") << file << " "
                        << percent(t.value("done", int64_t{0}), t.value("size", int64_t{0})) << "\x1b[K" << std::flush;
      return false;
    }
    if (ended.contains(id)) return false;
    ended[id] = state;
    if (progress) err << "\r\x1b[K" << std::flush;
    if (state == "done") {
      if (out)
        o << "Sent " << file << " (" << t.value("size", int64_t{0}) << " bytes)\n";
      else
        o << "Received " << t.value("path", file) << " (" << t.value("size", int64_t{0}) << " bytes)\n";
    } else {
      allDone = false;
      err << file << ": " << (state == "cancelled" ? std::string("cancelled") : t.value("error", state)) << "\n";
    }
    o << std::flush;
    return ended.size() >= count;
  });
}

}  // namespace

int sendCommand(App& app, const HeldRequest& req, const std::vector<std::string>& files, std::stop_token stop,
                std::ostream& out, std::ostream& err, bool progress) {
  // Every file is checked before anything is rung.
  std::vector<std::string> chosen;
  for (const std::string& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return failed(err, Error(f + ": there is no such file."));
    if (!S_ISREG(st.st_mode)) return failed(err, Error(f + ": only files can be sent."));
    std::error_code ec;
    chosen.push_back(std::filesystem::absolute(f, ec).string());
  }
  auto held = std::make_shared<Held>();
  Held& h = *held;
  Closer closer{h};
  h.choose(chosen);
  if (auto st = h.open(app, req, stop, held); !st) return failed(err, st.error());
  if (auto st = app.SendFiles(h.sid(), "Send files"); !st) return failed(err, st.error());
  bool allDone = true;
  if (auto st = followTransfers(h, true, chosen.size(), out, err, progress, allDone); !st)
    return failed(err, st.error());
  return allDone ? 0 : 1;
}

int getCommand(App& app, const HeldRequest& req, const std::vector<std::string>& paths, std::stop_token stop,
               std::ostream& out, std::ostream& err, bool progress) {
  auto held = std::make_shared<Held>();
  Held& h = *held;
  Closer closer{h};
  if (auto st = h.open(app, req, stop, held); !st) return failed(err, st.error());
  for (const std::string& p : paths)
    if (auto st = app.GetFile(h.sid(), p); !st) return failed(err, st.error());
  bool allDone = true;
  if (auto st = followTransfers(h, false, paths.size(), out, err, progress, allDone); !st)
    return failed(err, st.error());
  return allDone ? 0 : 1;
}

int lsCommand(App& app, const HeldRequest& req, const std::string& path, std::stop_token stop, std::ostream& out,
              std::ostream& err) {
  auto held = std::make_shared<Held>();
  Held& h = *held;
  Closer closer{h};
  if (auto st = h.open(app, req, stop, held); !st) return failed(err, st.error());
  auto entries = app.ListFiles(h.sid(), path);
  if (!entries) return failed(err, entries.error());
  for (const Json& e : *entries)
    out << (e.value("dir", false) ? "d" : "-") << "\t" << e.value("size", int64_t{0}) << "\t"
        << e.value("modified", "") << "\t" << e.value("path", "") << "\n";
  out << std::flush;
  return 0;
}

int watchCommand(App& app, const HeldRequest& req, const WatchOptions& opts, std::stop_token stop,
                 std::ostream& out, std::ostream& err) {
  auto held = std::make_shared<Held>();
  Held& h = *held;
  Closer closer{h};
  if (auto st = h.open(app, req, stop, held); !st) return failed(err, st.error());

  // The sound is recorded from the admission on, or not decoded at all.
  std::optional<SoundRecorder> recorder;
  MediaStream::SoundSink sink;
  if (opts.sound) {
    recorder.emplace(*opts.sound);
    if (auto st = recorder->start(); !st) return failed(err, st.error());
    sink = [&r = *recorder](std::span<const int16_t> samples) { r.add(samples); };
    if (!h.soundRight())
      err << "The other computer does not share its sound in this session; " << opts.sound->path().string()
          << " holds silence.\n"
          << std::flush;
  } else {
    (void)app.SetSound(h.sid(), false);
  }
  auto stream = std::make_unique<MediaStream>(app.MediaURL(h.sid()), 1024, std::move(sink));
  app.RequestKey(h.sid());

  bool writeFailed = false;  // said when it ended the command
  auto hold = [&]() -> int {
    uint64_t frames = 0, bytes = 0;
    Instant next = Clk::now() + std::chrono::seconds(1);
    for (int tick = 1; opts.seconds <= 0 || tick <= opts.seconds; ++tick) {
      uint64_t lastSecond = 0;
      // The session's events until the next tick; frames are counted as they come.
      auto st = h.follow(
          [&](const std::string& name, const Json& ev) {
            if (name == "printjob") err << "Print job received: " << text(ev, "path") << "\n" << std::flush;
            return false;
          },
          next);
      if (!st && st.error().text() != kNoAnswerSentence) {
        if (st.error().text() == Held::kCancelled) return 0;
        return failed(err, st.error());
      }
      while (auto f = stream->frames().tryPop()) {
        ++frames;
        ++lastSecond;
        bytes += f->Data.size();
      }
      Json line = Json::object();
      line["seconds"] = tick;
      line["frames"] = frames;
      line["bytes"] = bytes;
      line["fps"] = lastSecond;
      line["path"] = h.relayed() ? "relay" : "direct";
      line["rtt"] = h.rtt();
      if (recorder) {
        if (auto synced = recorder->sync(); !synced) {
          writeFailed = true;
          return failed(err, synced.error());
        }
        if (recorder->becameFull())
          err << opts.sound->path().string()
              << " is full (a WAV file holds about 6 hours of sound); the recording stopped.\n"
              << std::flush;
        line["sound"] = recorder->received() * 1000 / kWavRate;
      }
      out << dumpCompact(line) << "\n" << std::flush;
      next += std::chrono::seconds(1);
    }
    return 0;
  };
  int status = hold();

  // No block arrives once the stream is gone; then the file is finished.
  stream.reset();
  if (recorder) {
    if (auto st = recorder->finish(); !st) {
      if (!writeFailed) status = failed(err, st.error());
    } else if (h.soundRight() && recorder->received() == 0) {
      err << "No sound came from the other computer (nothing played there, or it has no sound server); "
          << opts.sound->path().string() << " holds silence.\n"
          << std::flush;
    }
  }
  return status;
}

}  // namespace tazu::app
