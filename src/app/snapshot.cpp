#include "app/snapshot.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <deque>

#include "app/png.h"
#include "base/endian.h"
#include "capture/capture.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "session/session.h"

namespace tazu::app {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// ------------------------------------------------------------------ records

void RecordReader::feed(std::span<const uint8_t> data) {
  // Drop what was consumed before the buffer grows again.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

std::optional<RecordReader::Record> RecordReader::next() {
  if (bad_ || pending() < kRecordHeader) return std::nullopt;
  const uint8_t* p = buf_.data() + pos_;
  const uint32_t n = get32(p + 1);
  if (n > kMaxRecord) {
    bad_ = true;
    return std::nullopt;
  }
  if (pending() < kRecordHeader + size_t{n}) return std::nullopt;
  Record r{p[0], Bytes(p + kRecordHeader, p + kRecordHeader + n)};
  pos_ += kRecordHeader + size_t{n};
  return r;
}

Result<codec::EncodedFrame> videoFromRecord(std::span<const uint8_t> payload) {
  if (payload.size() < codec::kBlockHeader) return fail("media: short video record");
  if (payload[0] < 1 || payload[0] > 3) return fail(Error("media: unknown codec " + std::to_string(payload[0])));
  codec::EncodedFrame f;
  codec::getBlockHeader(payload.data(), f);
  f.Data.assign(payload.begin() + codec::kBlockHeader, payload.end());
  return f;
}

// ------------------------------------------------------------------ the stream

std::vector<int16_t> soundFromRecord(std::span<const uint8_t> payload) {
  std::vector<int16_t> samples(payload.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] | payload[2 * i + 1] << 8));
  return samples;
}

MediaStream::MediaStream(std::string url, size_t capacity, SoundSink sound)
    : url_(std::move(url)), frames_(capacity), sound_(std::move(sound)), thread_([this] { run(); }) {}

MediaStream::~MediaStream() {
  close();
  thread_.join();
}

void MediaStream::close() {
  closing_ = true;
  // Wakes a read that is blocked on the socket; the reading thread alone
  // uses and closes it.
  if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::string MediaStream::error() const {
  std::lock_guard g(mu_);
  return error_;
}

void MediaStream::run() {
  auto failWith = [this](std::string why) {
    if (!closing_) {
      std::lock_guard g(mu_);
      error_ = std::move(why);
    }
    frames_.close();
  };

  // "http://HOST:PORT/TARGET"
  std::string_view rest = url_;
  if (!rest.starts_with("http://")) return failWith("media: not an http address");
  rest.remove_prefix(7);
  const size_t slash = rest.find('/');
  const std::string hostPort(rest.substr(0, slash));
  const std::string target(slash == std::string_view::npos ? "/" : rest.substr(slash));
  const size_t colon = hostPort.rfind(':');
  int port = 0;
  if (colon == std::string::npos ||
      std::from_chars(hostPort.data() + colon + 1, hostPort.data() + hostPort.size(), port).ec != std::errc{})
    return failWith("media: no port in the address");

  net::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  auto addr = net::ip::make_address(hostPort.substr(0, colon), ec);
  if (ec) return failWith("media: " + ec.message());
  sock.open(tcp::v4(), ec);
  if (ec) return failWith("media: " + ec.message());
  fd_ = sock.native_handle();
  if (closing_) return failWith("");
  sock.connect(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
  if (ec) return failWith("media: " + ec.message());

  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, hostPort);
  http::write(sock, req, ec);
  if (ec) return failWith("media: " + ec.message());

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(sock, buf, parser, ec);
  if (ec) return failWith("media: " + ec.message());
  if (parser.get().result() != http::status::ok)
    return failWith("media: the relay answered " + std::to_string(parser.get().result_int()));

  RecordReader records;
  std::vector<uint8_t> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // read_some hands over what has come, however little: http::read would
    // hold small records back until the whole chunk buffer is full.
    http::read_some(sock, buf, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return failWith("media: " + ec.message());
    records.feed({chunk.data(), chunk.size() - parser.get().body().size});
    while (auto r = records.next()) {
      if (r->kind == kSoundRecord && sound_) {
        const std::vector<int16_t> samples = soundFromRecord(r->payload);
        sound_(samples);
        continue;
      }
      if (r->kind != kVideoRecord) continue;
      auto f = videoFromRecord(r->payload);
      if (!f) return failWith(f.error().text());
      if (!frames_.tryPush(std::move(*f))) ++dropped_;
    }
    if (records.bad()) return failWith("media: record too long");
  }
  frames_.close();
}

// ------------------------------------------------------------------ snapshot

namespace {

// Receives the App's events in place of a window.
class EventSink final : public Window {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    if (name == "session" || name == "status") (void)events_.tryPush({std::string(name), payload});
  }
  Result<std::vector<std::string>> OpenFiles(std::string_view) override { return fail("no window"); }
  Result<std::string> SaveFile(std::string_view, std::string_view) override { return fail("no window"); }

  Queue<std::pair<std::string, Json>>& events() { return events_; }

 private:
  Queue<std::pair<std::string, Json>> events_{4096};
};

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the snapshot follows of its session.
struct Tracker {
  std::string sid;
  std::string state;
  std::string error;
  std::string display;
  std::string codec;
  std::vector<capture::Display> displays;

  void apply(const Json& info) {
    state = text(info, "state");
    error = text(info, "error");
    display = text(info, "display");
    codec = text(info, "codec");
    if (auto it = info.find("displays"); it != info.end() && it->is_array()) {
      displays.clear();
      for (const auto& d : *it)
        if (auto parsed = capture::displayFromJson(d)) displays.push_back(*parsed);
    }
  }
  bool ended() const { return state == session::kEnded; }
  // The sentence for a session that ended before its picture came.
  std::string why() const {
    return error.empty() ? std::string(session::kEndedByPeer) : error;
  }
};

// Ends the session on every way out and waits briefly for its end, so that
// "bye" leaves and the recent session is recorded before the process goes.
class SessionGuard {
 public:
  SessionGuard(App& app, EventSink& sink, Tracker& t) : app_(app), sink_(sink), t_(t) {}
  ~SessionGuard() {
    if (t_.sid.empty() || t_.ended()) return;
    app_.End(t_.sid);
    const Instant until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!t_.ended()) {
      auto ev = sink_.events().pop(until);
      if (!ev) break;
      if (ev->first == "session" && text(ev->second, "sid") == t_.sid) t_.apply(ev->second);
    }
  }

 private:
  App& app_;
  EventSink& sink_;
  Tracker& t_;
};

}  // namespace

Result<SnapshotResult> takeSnapshot(App& app, const SnapshotRequest& req, std::stop_token stop,
                                    Clock& clock, Duration limit) {
  const Instant deadline = clock.now() + limit;
  const Error noAnswer{std::string(kNoAnswerSentence)};
  const Error cancelled{"The snapshot was cancelled."};

  std::vector<std::string> codecs;
  codec::Codec wanted = codec::Codec::Tiles;
  if (!req.codec.empty()) {
    auto c = codec::ParseCodec(req.codec);
    if (!c) return fail(Error("Unknown codec \"" + req.codec + "\": choose tiles, vp8 or h264."));
    wanted = *c;
    codecs.push_back(req.codec);
  }
  // Offer only what can be decoded here.
  if (auto d = codec::newDecoder(wanted); !d) return fail(d.error());

  auto sink = std::make_shared<EventSink>();
  app.startup(stop, sink);

  // Signed in, as the window instance would be.
  if (app.client().URL.empty()) return fail(Error(std::string(session::kNotConnectedSentence)));
  {
    const Instant signIn = std::min(deadline, clock.now() + kSignInLimit);
    while (!app.online()) {
      auto ev = sink->events().pop(signIn, stop, clock);
      if (stop.stop_requested()) return fail(cancelled);
      if (!ev) {
        if (app.online()) break;
        return fail(Error(std::string(session::kNotConnectedSentence)));
      }
    }
  }

  Tracker t;
  auto sid = app.Connect(req.id, req.password, codecs, req.acceptChangedKey);
  if (!sid) {
    if (stop.stop_requested()) return fail(cancelled);
    return fail(sid.error());
  }
  t.sid = *sid;
  SessionGuard guard(app, *sink, t);

  // Takes the session's events until `done` holds; false when the session
  // ended, the time is up or the snapshot was cancelled (error says which).
  Error failure;
  auto follow = [&](const std::function<bool()>& done, Instant until) {
    for (;;) {
      if (done()) return true;
      if (t.ended()) {
        failure = Error(t.why());
        return false;
      }
      auto ev = sink->events().pop(until, stop, clock);
      if (stop.stop_requested()) {
        failure = cancelled;
        return false;
      }
      if (!ev) {
        failure = noAnswer;
        return false;
      }
      if (ev->first == "session" && text(ev->second, "sid") == t.sid) t.apply(ev->second);
    }
  };

  if (!follow([&] { return t.state == session::kConnected; }, deadline)) return fail(failure);

  // The monitor: by its ID, or by its name as the page shows it.
  capture::Display monitor;
  bool switched = false;
  {
    auto shown = std::find_if(t.displays.begin(), t.displays.end(),
                              [&](const capture::Display& d) { return d.ID == t.display; });
    if (shown != t.displays.end()) monitor = *shown;
  }
  if (!req.display.empty()) {
    auto it = std::find_if(t.displays.begin(), t.displays.end(),
                           [&](const capture::Display& d) { return d.ID == req.display; });
    if (it == t.displays.end())
      it = std::find_if(t.displays.begin(), t.displays.end(),
                        [&](const capture::Display& d) { return d.Name == req.display; });
    if (it == t.displays.end()) {
      std::string names;
      for (const auto& d : t.displays) names += (names.empty() ? "" : ", ") + d.ID;
      return fail(Error("The other computer has no monitor \"" + req.display +
                        "\"; its monitors are: " + names + "."));
    }
    monitor = *it;
    if (monitor.ID != t.display) {
      switched = true;
      if (auto st = app.ShowDisplay(t.sid, monitor.ID); !st) return fail(st.error());
      if (!follow([&] { return t.display == monitor.ID; }, deadline)) return fail(failure);
      // Frames of the monitor shown before may still be on their way; the
      // stream is opened only once they have passed.
      if (!sleepFor(clock, std::chrono::milliseconds(300), stop)) return fail(cancelled);
    }
  }

  // The stream starts with a key-frame request of its own.
  MediaStream stream(app.MediaURL(t.sid));
  auto decoder = codec::newDecoder(wanted);
  Instant asked = clock.now();
  bool needKey = true;  // nothing decodable until a key frame of the monitor
  auto askKey = [&] {
    app.RequestKey(t.sid);
    asked = clock.now();
    needKey = true;
  };
  // The picture as the viewer holds it, from the first key frame on; after
  // that, every frame is applied to it until `until`.
  capture::Frame picture;
  std::optional<Instant> until;
  size_t dropped = 0;
  for (;;) {
    // Session events are taken as they come, so that an end is seen at once.
    while (auto ev = sink->events().tryPop())
      if (ev->first == "session" && text(ev->second, "sid") == t.sid) t.apply(ev->second);
    if (t.ended()) return fail(Error(t.why()));
    if (until && clock.now() >= *until) break;

    // While settling, a quiet stream is a still screen, not a lost key frame.
    Instant wake = until ? *until : deadline;
    if (needKey) wake = std::min(wake, asked + std::chrono::seconds(2));
    int which = waitFirst({&stream.frames(), &sink->events()}, wake, stop, clock);
    if (which == kWaitStopped) return fail(cancelled);
    if (which == kWaitTimedOut) {
      if (until && clock.now() >= *until) break;
      if (!until && clock.now() >= deadline) return fail(noAnswer);
      // No key frame yet: ask again (a request may have been lost).
      if (needKey) askKey();
      continue;
    }
    if (which != 0) continue;
    auto f = stream.frames().tryPop();
    if (!f) {
      if (stream.frames().closed()) {
        while (auto ev = sink->events().tryPop())
          if (ev->first == "session" && text(ev->second, "sid") == t.sid) t.apply(ev->second);
        if (t.ended()) return fail(Error(t.why()));
        const std::string why = stream.error();
        return fail(Error(why.empty() ? std::string(session::kConnectionLost) : why));
      }
      continue;
    }
    if (req.onFrame) req.onFrame(*f);
    // A frame dropped here leaves a hole in the picture (and breaks the
    // chain of VP8 and H.264 deltas): start again from a key frame.
    if (stream.dropped() != dropped) {
      dropped = stream.dropped();
      askKey();
    }
    if (needKey && !f->Key) continue;
    // After a switch, frames of another size are still of the monitor
    // shown before.
    if (switched && (f->Width != monitor.Width || f->Height != monitor.Height)) {
      if (f->Key) askKey();
      continue;
    }
    if (f->codec != wanted || !*decoder) {
      if (!f->Key) {
        askKey();
        continue;
      }
      wanted = f->codec;
      decoder = codec::newDecoder(wanted);
      if (!decoder) return fail(decoder.error());
    }
    auto pic = (*decoder)->Decode(*f);
    if (!pic) {
      askKey();
      continue;
    }
    needKey = false;
    picture = **pic;
    if (!until) {
      if (req.settle <= Duration::zero()) break;
      until = clock.now() + req.settle;
    }
  }
  if (auto st = writePNG(req.out, picture); !st) return fail(st.error());
  SnapshotResult res{picture.Width, picture.Height, monitor.ID.empty() ? t.display : monitor.ID, t.codec};
  return res;
}

}  // namespace tazu::app
