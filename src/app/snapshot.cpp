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

// How long a new stream waits for its first frame before asking for a key
// frame. The host's first key frame usually reaches a stream opened just
// before it within 30 ms, but an H.264 encoder starting on a busy machine
// has taken more than 250 ms (sanitizer build). Waiting too short costs one
// needless key frame; too long delays the picture only when that key frame
// had passed and the screen is still (a changing screen sends a delta
// first, which asks at once).
constexpr Duration kFirstFrameWait = std::chrono::seconds(1);
// A key frame asked for and not come within this is asked for again (the
// request or the frame may have been lost).
constexpr Duration kKeyRetry = std::chrono::seconds(2);

}  // namespace

Result<SnapshotResult> takeSnapshot(App& app, const SnapshotRequest& req, std::stop_token stop,
                                    Clock& clock, Duration limit) {
  const Instant deadline = clock.now() + limit;
  const Error noAnswer = kHeldNoAnswer;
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

  auto held = std::make_shared<Held>(clock);
  Held& h = *held;
  // Ends the session on every way out.
  struct Closer {
    Held& h;
    ~Closer() { h.close(); }
  } closer{h};
  // Takes the session's events until `done` holds; fails when the session
  // ended, the time is up or the snapshot was cancelled.
  auto follow = [&](const std::function<bool()>& done) -> Status {
    if (done()) return ok();
    if (h.ended()) return fail(Error(h.why()));
    return h.follow([&](const std::string&, const Json&) { return done(); }, deadline);
  };
  auto failure = [&](const Error& e) { return e.is(kHeldCancelled) ? cancelled : e; };

  if (auto st = h.open(app, HeldRequest{req.id, req.password, req.acceptChangedKey}, codecs, stop, held, deadline);
      !st)
    return fail(failure(st.error()));

  // The monitor: by its ID, or by its name as the page shows it.
  capture::Display monitor;
  bool switched = false;
  {
    auto shown = std::find_if(h.displays().begin(), h.displays().end(),
                              [&](const capture::Display& d) { return d.ID == h.display(); });
    if (shown != h.displays().end()) monitor = *shown;
  }
  if (!req.display.empty()) {
    auto it = std::find_if(h.displays().begin(), h.displays().end(),
                           [&](const capture::Display& d) { return d.ID == req.display; });
    if (it == h.displays().end())
      it = std::find_if(h.displays().begin(), h.displays().end(),
                        [&](const capture::Display& d) { return d.Name == req.display; });
    if (it == h.displays().end()) {
      std::string names;
      for (const auto& d : h.displays()) names += (names.empty() ? "" : ", ") + d.ID;
      return fail(Error("The other computer has no monitor \"" + req.display +
                        "\"; its monitors are: " + names + "."));
    }
    monitor = *it;
    if (monitor.ID != h.display()) {
      switched = true;
      if (auto st = app.ShowDisplay(h.sid(), monitor.ID); !st) return fail(st.error());
      // Frames of the monitor shown before that are still on their way do
      // not reach the stream opened after this (the session drops them).
      if (auto st = follow([&] { return h.display() == monitor.ID; }); !st) return fail(failure(st.error()));
    }
  }

  // The host starts its stream with a key frame, but the relay hands a
  // stream only the frames that come after it opened: that key frame may
  // be here yet or may have passed. A key frame is asked for only once the
  // first frame is not one, or when none comes within kFirstFrameWait (a
  // still screen sends nothing more); asking at once costs a second key
  // frame whenever the first one is still on its way.
  MediaStream stream(app.MediaURL(h.sid(), /*startWithKey=*/false));
  auto decoder = codec::newDecoder(wanted);
  Instant asked = clock.now();
  bool needKey = true;  // nothing decodable until a key frame of the monitor
  bool askedKey = false;
  auto askKey = [&] {
    app.RequestKey(h.sid());
    asked = clock.now();
    needKey = true;
    askedKey = true;
  };
  // The picture as the viewer holds it, from the first key frame on; after
  // that, every frame is applied to it until `until`.
  capture::Frame picture;
  std::optional<Instant> until;
  size_t dropped = 0;
  for (;;) {
    // Session events are taken as they come, so that an end is seen at once.
    h.takeWaiting();
    if (h.ended()) return fail(Error(h.why()));
    if (until && clock.now() >= *until) break;

    // While settling, a quiet stream is a still screen, not a lost key frame.
    Instant wake = until ? *until : deadline;
    if (needKey) wake = std::min(wake, asked + (askedKey ? kKeyRetry : kFirstFrameWait));
    int which = waitFirst({&stream.frames(), &h.events()}, wake, stop, clock);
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
        h.takeWaiting();
        if (h.ended()) return fail(Error(h.why()));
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
    if (needKey && !f->Key) {
      // The stream opened after the host's key frame had passed.
      if (!askedKey) askKey();
      continue;
    }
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
  SnapshotResult res{picture.Width, picture.Height, monitor.ID.empty() ? h.display() : monitor.ID, h.codec()};
  return res;
}

}  // namespace tazu::app
