#include "app/held.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

#include "app/snapshot.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/time.h"
#include "files/transfer.h"
#include "session/session.h"

namespace tazu::app {

namespace {

using Clk = std::chrono::steady_clock;


// A missing key and a value that is not a string both give an empty string, so callers need no
// check of their own.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ------------------------------------------------------------------ the held session

void Held::Emit(std::string_view name, const Json& payload) {
  // Only the names that open, follow and the commands act on are queued; the rest are discarded
  // here.
  if (name == "session" || name == "status" || name == "transfer" || name == "printjob")
    (void)events_.tryPush({std::string(name), payload});
}

// Answers from the list that choose stored, as no one can pick files here. The copy is made under
// mu_, so a later choose cannot change what the caller holds.
Result<std::vector<std::string>> Held::OpenFiles(std::string_view) {
  std::lock_guard g(mu_);
  return files_;
}

// There is no dialog to ask for a target path, so this fails on every call.
Result<std::string> Held::SaveFile(std::string_view, std::string_view) { return fail(Error(std::string(kNoWindow))); }

void Held::choose(std::vector<std::string> files) {
  std::lock_guard g(mu_);
  files_ = std::move(files);
}

// Starts the app, waits until it is online, connects, then follows events until the session's
// state is connected. sid_ stays empty until Connect succeeds, which lets close tell that there is
// nothing to end after an early failure.
Status Held::open(App& app, const HeldRequest& req, const std::vector<std::string>& codecs, std::stop_token stop,
                  std::shared_ptr<Window> self, Instant deadline) {
  app_ = &app;
  stop_ = stop;
  app.startup(stop, std::move(self));
  if (app.client().URL.empty()) return fail(Error(std::string(session::kNotConnectedSentence)));
  // Signed in, as the window instance would be.
  const Instant signIn = std::min(deadline, clock_.now() + kSignInLimit);
  // Any queued event wakes the loop, and online() is then asked again. A wait that runs out still
  // gets one last look at online() before it counts as a failure.
  while (!app.online()) {
    auto ev = events_.pop(signIn, stop, clock_);
    if (stop.stop_requested()) return fail(kHeldCancelled);
    if (!ev && !app.online()) return fail(Error(std::string(session::kNotConnectedSentence)));
  }
  auto sid = app.Connect(req.id, req.password, codecs, req.acceptChangedKey);
  // Once a stop was requested, whatever error Connect gave is reported as a cancellation.
  if (!sid) return fail(stop.stop_requested() ? Error(kHeldCancelled) : sid.error());
  sid_ = *sid;
  return follow([&](const std::string&, const Json&) { return state_ == session::kConnected; }, deadline);
}

// Caches the newest state of this session and ignores other events. Text fields, relayed and rtt
// are replaced each time, so one left out of the event is reset; rights and displays keep their
// old value when absent.
void Held::apply(const std::string& name, const Json& payload) {
  if (name != "session" || text(payload, "sid") != sid_) return;
  state_ = text(payload, "state");
  error_ = text(payload, "error");
  display_ = text(payload, "display");
  codec_ = text(payload, "codec");
  relayed_ = payload.value("relayed", false);
  rtt_ = payload.value("rtt", int64_t{0});
  if (auto r = payload.find("rights"); r != payload.end() && r->is_object()) soundRight_ = r->value("sound", false);
  if (auto it = payload.find("displays"); it != payload.end() && it->is_array()) {
    displays_.clear();
    for (const auto& d : *it)
      if (auto parsed = capture::displayFromJson(d)) displays_.push_back(*parsed);
  }
}

// Returns success when done says so, and fails on a stop, at the deadline (kHeldNoAnswer) or when
// the session ends. Events of other sessions are skipped. apply runs before done, so the test may
// read the updated state, and done is asked before ended(), so an event that satisfies it wins
// even in an ended session.
Status Held::follow(const std::function<bool(const std::string&, const Json&)>& done, Instant deadline) {
  for (;;) {
    auto ev = events_.pop(deadline, stop_, clock_);
    if (stop_.stop_requested()) return fail(kHeldCancelled);
    if (!ev) return fail(kHeldNoAnswer);
    if (text(ev->second, "sid") != sid_) continue;
    apply(ev->first, ev->second);
    if (done(ev->first, ev->second)) return ok();
    if (ended()) return fail(Error(why()));
  }
}

void Held::takeWaiting() {
  while (auto ev = events_.tryPop()) apply(ev->first, ev->second);
}

bool Held::ended() const { return state_ == session::kEnded; }

std::string Held::why() const { return error_.empty() ? std::string(session::kEndedByPeer) : error_; }

// Does nothing if no session was opened or it has already ended, so a second call after the end is
// harmless. Otherwise it asks for the end and waits up to three seconds for the event that
// confirms it.
void Held::close() {
  if (sid_.empty() || ended()) return;
  app_->End(sid_);
  const Instant until = clock_.now() + std::chrono::seconds(3);
  while (!ended()) {
    // The empty stop token is deliberate: with stop_, a cancelled command could not wait for its
    // session to end.
    auto ev = events_.pop(until, {}, clock_);
    if (!ev) break;
    apply(ev->first, ev->second);
  }
}

namespace {

// Opens the command's session: VP8 and H.264 offered (pictures are only
// counted, never decoded), the admission awaited for kSnapshotLimit.
Status open(Held& h, App& app, const HeldRequest& req, std::stop_token stop, std::shared_ptr<Held> self) {
  return h.open(app, req, {"vp8", "h264"}, stop, std::move(self), Clk::now() + kSnapshotLimit);
}

// Ends the held session on every way out.
struct Closer {
  Held& h;
  ~Closer() { h.close(); }
};

// Returns the exit status 1, so a caller can print and leave in one statement.
int failed(std::ostream& err, const Error& e) {
  err << e.text() << "\n";
  return 1;
}

// Whole percents, rounded down: 2 of 3 bytes gives 200 / 3 = 66%. An empty file counts as
// complete, which also avoids dividing by zero.
std::string percent(int64_t done, int64_t size) {
  return size <= 0 ? "100%" : std::to_string(done * 100 / size) + "%";
}

// Follows the transfers of one direction until `count` of them have ended;
// prints a line for each. False when one failed.
tazu::Status followTransfers(Held& h, bool out, size_t count, std::ostream& o, std::ostream& err, bool progress,
                             bool& allDone) {
  // Final state by transfer id. Its size is the number of transfers that ended, so an id reported
  // twice must count once.
  std::map<uint32_t, std::string> ended;
  allDone = true;
  return h.follow([&](const std::string& name, const Json& ev) {
    if (name != "transfer") return false;
    const Json& t = ev["transfer"];
    // Transfers in the other direction and print jobs must not count towards the total.
    if (t.value("out", false) != out || t.value("print", false)) return false;
    const uint32_t id = t.value("id", 0u);
    const std::string state = t.value("state", "");
    const std::string file = t.value("name", "");
    if (state == "going") {
      // The carriage return and the erase sequence redraw one line in place; the same pair clears
      // it before a result is printed.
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
      // Any state but "going" and "done" lands here. One failure does not stop the wait for the
      // others; it only turns the command's exit status to 1.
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
    // In the words "get" reports for the other computer's files.
    if (::stat(f.c_str(), &st) != 0) return failed(err, Error(f + ": " + files::OpenFault(f, errno)));
    if (!S_ISREG(st.st_mode)) return failed(err, Error(f + ": " + std::string(files::kOnlyFiles)));
    if (::access(f.c_str(), R_OK) != 0) return failed(err, Error(f + ": " + files::OpenFault(f, errno)));
    std::error_code ec;
    chosen.push_back(std::filesystem::absolute(f, ec).string());
  }
  auto held = std::make_shared<Held>();
  Held& h = *held;
  Closer closer{h};
  h.choose(chosen);
  if (auto st = open(h, app, req, stop, held); !st) return failed(err, st.error());
  if (auto st = app.SendFiles(h.sid(), "Send files"); !st) return failed(err, st.error());
  bool allDone = true;
  if (auto st = followTransfers(h, true, chosen.size(), out, err, progress, allDone); !st)
    return failed(err, st.error());
  return allDone ? 0 : 1;
}

// Requests every path before following any, while the events gather in the queue. A path refused
// at the request ends the command, and with it the session, without waiting for those already
// asked for.
int getCommand(App& app, const HeldRequest& req, const std::vector<std::string>& paths, std::stop_token stop,
               std::ostream& out, std::ostream& err, bool progress) {
  auto held = std::make_shared<Held>();
  Held& h = *held;
  Closer closer{h};
  if (auto st = open(h, app, req, stop, held); !st) return failed(err, st.error());
  for (const std::string& p : paths)
    if (auto st = app.GetFile(h.sid(), p); !st) return failed(err, st.error());
  bool allDone = true;
  if (auto st = followTransfers(h, false, paths.size(), out, err, progress, allDone); !st)
    return failed(err, st.error());
  return allDone ? 0 : 1;
}

// The listing is the call's own result, so no events are followed. Each entry is one line of
// tab-separated type, size, modified and path; an empty folder prints nothing and still returns 0.
int lsCommand(App& app, const HeldRequest& req, const std::string& path, std::stop_token stop, std::ostream& out,
              std::ostream& err) {
  auto held = std::make_shared<Held>();
  Held& h = *held;
  Closer closer{h};
  if (auto st = open(h, app, req, stop, held); !st) return failed(err, st.error());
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
  if (auto st = open(h, app, req, stop, held); !st) return failed(err, st.error());

  // The sound is recorded from the admission on, or not decoded at all.
  std::optional<SoundRecorder> recorder;
  MediaStream::SoundSink sink;
  if (opts.sound) {
    recorder.emplace(*opts.sound);
    if (auto st = recorder->start(); !st) return failed(err, st.error());
    // The sink keeps a reference to the recorder, so the recorder has to outlive the stream that
    // calls it.
    sink = [&r = *recorder](std::span<const int16_t> samples) { r.add(samples); };
    if (!h.soundRight())
      err << "The other computer does not share its sound in this session; " << opts.sound->path().string()
          << " holds silence.\n"
          << std::flush;
  } else {
    (void)app.SetSound(h.sid(), false);
  }
  // The relay asks the host for a key frame once the stream is open.
  auto stream = std::make_unique<MediaStream>(app.MediaURL(h.sid()), 1024, std::move(sink));

  bool writeFailed = false;  // said when it ended the command
  // A lambda, so that each return inside it still passes through the stream and recording cleanup
  // below.
  auto hold = [&]() -> int {
    uint64_t frames = 0, bytes = 0;
    Instant next = Clk::now() + std::chrono::seconds(1);
    // Zero or less runs until a stop or the session's end; 5 prints five lines, ticks 1 to 5.
    for (int tick = 1; opts.seconds <= 0 || tick <= opts.seconds; ++tick) {
      uint64_t lastSecond = 0;
      // The session's events until the next tick; frames are counted as they come.
      auto st = h.follow(
          [&](const std::string& name, const Json& ev) {
            if (name == "printjob") err << "Print job received: " << text(ev, "path") << "\n" << std::flush;
            return false;
          },
          next);
      // The test above never returns true, so running into the deadline is the normal end of a
      // tick. Being stopped is a normal way to end watching and gives 0, unlike in the other
      // commands.
      if (!st && !st.error().is(kHeldNoAnswer)) {
        if (st.error().is(kHeldCancelled)) return 0;
        return failed(err, st.error());
      }
      // Drains what arrived since the last tick. With 30 frames and then 25, the second line shows
      // frames 55 and fps 25.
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
        // Milliseconds of sound so far: two and a half times kWavRate received gives 2500.
        line["sound"] = recorder->received() * 1000 / kWavRate;
      }
      out << dumpCompact(line) << "\n" << std::flush;
      // Counted from the previous tick rather than from now, so time spent printing does not add
      // up to a drift.
      next += std::chrono::seconds(1);
    }
    return 0;
  };
  int status = hold();

  // No block arrives once the stream is gone; then the file is finished.
  stream.reset();
  if (recorder) {
    if (auto st = recorder->finish(); !st) {
      // A write error already printed by the loop is not printed again; a new one turns even a
      // successful run into 1.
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
