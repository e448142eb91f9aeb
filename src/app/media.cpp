#include "app/media.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <vector>

#include "app/media_request.h"
#include "base/encoding.h"
#include "base/endian.h"

namespace tazu::app {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kTokenBytes = 24;
constexpr size_t kMaxRequestHeader = 8 * 1024;
// Key requests waiting for the hook; more than this adds nothing, since the
// host already has that many requests on their way.
constexpr size_t kKeyBacklog = 1024;

// The most data a frame of a w × h picture may carry (the block header
// keeps the low 16 bits of each side).
size_t maxFrameData(int w, int h) {
  const size_t pixels = size_t{static_cast<uint16_t>(w)} * size_t{static_cast<uint16_t>(h)};
  return pixels * kMaxFramePixelBytes + kMaxFrameSlack;
}

// A record with room for its payload, header written.
Bytes startRecord(uint8_t kind, uint32_t payload) {
  Bytes r;
  r.reserve(kRecordHeader + size_t{payload});
  r.push_back(kind);
  append32(r, payload);
  return r;
}

}  // namespace

// One page request. Lives on the relay's I/O thread, except offer() and
// end(), which producers call under the relay's lock.
class Media::Reader : public std::enable_shared_from_this<Reader> {
 public:
  enum class Offer { Queued, Full, Closed };

  Reader(Media& media, tcp::socket socket)
      : media_(media), socket_(std::move(socket)), timer_(socket_.get_executor()),
        queue_(kMediaQueueRecords) {}

  void start() {
    parser_.header_limit(kMaxRequestHeader);
    armTimer(media_.headWait_);
    http::async_read(socket_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onRequest(ec);
                     });
  }

  // Any thread, under the relay's lock: a record for the page; never waits.
  Offer offer(Bytes record) {
    // Offers come one at a time (the relay's lock); the writer only takes
    // bytes away meanwhile, so the sum can only be smaller than read here.
    const size_t size = record.size(), queued = queuedBytes_.load();
    if (queued > 0 && queued + size > kMediaQueueBytes) return queue_.closed() ? Offer::Closed : Offer::Full;
    queuedBytes_ += size;
    if (!queue_.tryPush(std::move(record))) {
      queuedBytes_ -= size;
      return queue_.closed() ? Offer::Closed : Offer::Full;
    }
    kick();
    return Offer::Queued;
  }

  // I/O thread: whether the connection is open and not a page's stream:
  // its request is still to come, or it is being refused.
  bool unattached() const { return !done_ && !attached_; }
  bool waitingHead() const { return !done_ && !requested_; }

  // Any thread: the response is to end (session over, or a newer reader).
  void end() {
    queue_.close();
    kick();
  }

  // I/O thread: ends the request at once, quietly.
  void abort() {
    if (done_) return;
    done_ = true;
    queue_.close();
    timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (attached_) media_.detach(sid_, this);
  }

 private:
  // Wakes the writer on the I/O thread; one wake-up in flight at a time.
  void kick() {
    if (kicked_.exchange(true)) return;
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->kicked_.store(false);
      self->pump();
    });
  }

  void armTimer(Duration d) {
    timer_.expires_after(std::chrono::duration_cast<net::steady_timer::duration>(d));
    timer_.async_wait([w = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->abort();
    });
  }

  void onRequest(beast::error_code ec) {
    if (done_) return;
    requested_ = true;
    timer_.cancel();
    if (ec) return abort();  // malformed, too large, or the client left
    const auto& req = parser_.get();
    auto sid = admit(req);
    if (!sid) return refuse(req.version());

    sid_ = std::move(*sid);
    const std::string_view target = req.target();
    if (const size_t q = target.find('?'); q != std::string_view::npos)
      startWithKey_ = queryValue(target.substr(q + 1), "key") != "0";
    chunked_ = req.version() >= 11;
    head_.result(http::status::ok);
    head_.version(req.version());
    head_.set(http::field::content_type, "application/octet-stream");
    head_.set(http::field::cache_control, "no-store");
    head_.set(http::field::access_control_allow_origin, "*");
    head_.keep_alive(false);
    // HTTP/1.0 has no chunks: the body then runs until the connection closes.
    if (chunked_) head_.chunked(true);
    media_.attach(sid_, shared_from_this());
    attached_ = true;
    serializer_.emplace(head_);
    http::async_write_header(socket_, *serializer_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->onHead(ec);
                             });
    watchClient();
  }

  // The session ID of a request that may read, or none.
  std::optional<std::string> admit(const http::request<http::empty_body>& req) const {
    std::vector<std::string_view> hosts;
    for (const auto& f : req)
      if (f.name() == http::field::host) hosts.push_back(f.value());
    return mediaRequestSid(req.target(), hosts, media_.addr(), media_.token());
  }

  void refuse(unsigned version) {
    refusal_.result(http::status::forbidden);
    refusal_.version(version);
    refusal_.set(http::field::content_type, "text/plain; charset=utf-8");
    refusal_.keep_alive(false);
    refusal_.body() = "forbidden";
    refusal_.prepare_payload();
    armTimer(media_.endGrace_);
    http::async_write(socket_, refusal_, [self = shared_from_this()](beast::error_code, size_t) {
      self->abort();
    });
  }

  void onHead(beast::error_code ec) {
    if (done_) return;
    if (ec) return abort();
    streaming_ = true;
    // The first picture the page gets should be one it can decode.
    if (startWithKey_) media_.requestKey(sid_);
    pump();
  }

  // The page sends nothing after its request; a finished read means it left.
  void watchClient() {
    socket_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->done_) return;
                              if (ec) return self->abort();
                              self->watchClient();
                            });
  }

  // Writes the next record, one at a time; ends the response once the queue
  // is closed (what is still queued then is not sent).
  void pump() {
    if (done_) return;
    const bool closed = queue_.closed();
    if (closed && !ending_) {
      ending_ = true;
      armTimer(media_.endGrace_);
    }
    if (!streaming_ || writing_) return;
    if (closed) return finish();
    auto rec = queue_.tryPop();
    if (!rec) return;
    queuedBytes_ -= rec->size();
    current_ = std::move(*rec);
    writing_ = true;
    auto written = [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (self->done_) return;
      if (ec) return self->abort();
      self->pump();
    };
    if (chunked_)
      net::async_write(socket_, http::make_chunk(net::buffer(current_)), std::move(written));
    else
      net::async_write(socket_, net::buffer(current_), std::move(written));
  }

  void finish() {
    if (!chunked_) return abort();  // the close ends an unframed body
    writing_ = true;
    net::async_write(socket_, http::make_chunk_last(),
                     [self = shared_from_this()](beast::error_code, size_t) { self->abort(); });
  }

  Media& media_;
  tcp::socket socket_;
  net::steady_timer timer_;  // request deadline, then the grace of the ending
  beast::flat_buffer buf_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> refusal_;
  http::response<http::empty_body> head_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::array<char, 256> scratch_{};  // bytes the client sends after its request

  Queue<Bytes> queue_;
  std::atomic<size_t> queuedBytes_{0};  // the sizes of the records in queue_
  std::atomic<bool> kicked_{false};
  std::string sid_;
  Bytes current_;  // the record being written
  bool requested_ = false;  // the request was read (or failed)
  bool attached_ = false;
  bool chunked_ = true;
  bool startWithKey_ = true;  // ask the host for a key frame once streaming
  bool streaming_ = false;  // the head has been written
  bool writing_ = false;
  bool ending_ = false;
  bool done_ = false;
};

struct Media::Server {
  explicit Server(Media& m) : media(m) {}

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or the like: try again shortly instead of spinning.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](beast::error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // each record leaves at once
      auto reader = std::make_shared<Reader>(media, std::move(socket));
      std::erase_if(live, [](const std::weak_ptr<Reader>& w) { return w.expired(); });
      makeRoom();
      live.push_back(reader);
      reader->start();
      accept();
    });
  }

  // I/O thread: before a new connection waits for its request, closes
  // connections that are no page's stream beyond the bound: the oldest of
  // those still waiting for their request first, then the oldest being
  // refused (live is in order of arrival).
  void makeRoom() {
    const size_t bound = kMediaWaiting + kMediaWaitingPerReader * media.readers();
    std::vector<std::shared_ptr<Reader>> waiting, refusing;
    for (auto& w : live)
      if (auto r = w.lock(); r && r->unattached()) (r->waitingHead() ? waiting : refusing).push_back(std::move(r));
    size_t over = waiting.size() + refusing.size() + 1;
    over = over > bound ? over - bound : 0;
    for (auto& r : waiting)
      if (over > 0 && over--) r->abort();
    for (auto& r : refusing)
      if (over > 0 && over--) r->abort();
  }

  // I/O thread: refuses new connections and ends every request.
  void closeAll() {
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    for (auto& w : live)
      if (auto r = w.lock()) r->abort();
    live.clear();
  }

  Media& media;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::weak_ptr<Reader>> live;  // I/O thread only
  std::jthread thread;
};

Media::Media(WantKey wantKey, Duration endGrace, Duration headWait)
    : token_(randomHex(kTokenBytes)), endGrace_(endGrace), headWait_(headWait), wantKey_(std::move(wantKey)), keyRequests_(kKeyBacklog) {}

Media::~Media() { stop(); }

Result<std::unique_ptr<Media>> newMedia(Media::WantKey wantKey) {
  auto m = std::make_unique<Media>(std::move(wantKey));
  if (auto s = m->start(); !s) return fail(s.error());
  return m;
}

Status Media::start() {
  if (server_) return ok();
  auto s = std::make_unique<Server>(*this);
  const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
  beast::error_code ec;
  s->acceptor.open(loopback.protocol(), ec);
  if (!ec) s->acceptor.bind(loopback, ec);
  if (!ec) s->acceptor.listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = s->acceptor.local_endpoint(ec);
  if (ec) return fail(Error("media: " + ec.message()));
  {
    std::lock_guard g(mu_);
    addr_ = "127.0.0.1:" + std::to_string(bound.port());
  }

  keyTask_ = std::make_unique<TaskGroup>();
  keyTask_->spawn([this](std::stop_token stop) {
    while (auto sid = keyRequests_.pop(Instant::max(), stop)) {
      WantKey fn;
      {
        std::lock_guard g(wantMu_);
        fn = wantKey_;
      }
      if (fn) fn(*sid);
    }
  });

  s->accept();
  s->work.emplace(net::make_work_guard(s->ioc));
  s->thread = std::jthread([srv = s.get()] {
    for (;;) {
      try {
        srv->ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler failed (out of memory): its request is lost, the others go on.
      }
    }
  });
  server_ = std::move(s);
  return ok();
}

void Media::stop() {
  if (server_) {
    net::post(server_->ioc, [srv = server_.get()] { srv->closeAll(); });
    server_->work.reset();
    server_->thread.join();  // run() returns once every request has ended
  }
  {
    std::lock_guard g(mu_);
    streams_.clear();
  }
  if (keyTask_) keyTask_->stopAndJoin();
  keyTask_.reset();
  server_.reset();
}

void Media::setWantKey(WantKey wantKey) {
  std::lock_guard g(wantMu_);
  wantKey_ = std::move(wantKey);
}

std::string Media::addr() const {
  std::lock_guard g(mu_);
  return addr_;
}

std::string Media::url(std::string_view sid, bool startWithKey) const {
  return "http://" + addr() + "/media/" + std::string(sid) + "?t=" + token_ + (startWithKey ? "" : "&key=0");
}

size_t Media::readers() const {
  std::lock_guard g(mu_);
  return streams_.size();
}

bool Media::reading(std::string_view sid) const {
  std::lock_guard g(mu_);
  return streams_.find(sid) != streams_.end();
}

void Media::Frame(std::string_view sid, const codec::EncodedFrame& frame) {
  if (frame.Data.size() > UINT32_MAX - codec::kBlockHeader) return;  // cannot be framed
  if (frame.Data.size() > maxFrameData(frame.Width, frame.Height)) return;  // no picture needs it
  if (!reading(sid)) return;                                          // nobody to copy it for
  Bytes r = startRecord(kVideoRecord, static_cast<uint32_t>(codec::kBlockHeader + frame.Data.size()));
  r.resize(kRecordHeader + codec::kBlockHeader);
  codec::putBlockHeader(r.data() + kRecordHeader, frame.codec, frame.Key, frame.Width, frame.Height);
  r.insert(r.end(), frame.Data.begin(), frame.Data.end());
  push(sid, kVideoRecord, std::move(r));
}

void Media::Audio(std::string_view sid, std::span<const int16_t> samples) {
  if (samples.size() > UINT32_MAX / 2) return;
  if (!reading(sid)) return;
  Bytes r = startRecord(kSoundRecord, static_cast<uint32_t>(samples.size() * 2));
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    r.push_back(static_cast<uint8_t>(u));  // little-endian, as the page's audio expects
    r.push_back(static_cast<uint8_t>(u >> 8));
  }
  push(sid, kSoundRecord, std::move(r));
}

void Media::Ended(std::string_view sid) {
  std::lock_guard g(mu_);
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  it->second->end();
  streams_.erase(it);
}

void Media::push(std::string_view sid, uint8_t kind, Bytes record) {
  Reader::Offer got;
  {
    std::lock_guard g(mu_);
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    got = it->second->offer(std::move(record));
  }
  if (got == Reader::Offer::Full && kind == kVideoRecord) requestKey(sid);
}

void Media::requestKey(std::string_view sid) { keyRequests_.tryPush(std::string(sid)); }

void Media::attach(const std::string& sid, const std::shared_ptr<Reader>& reader) {
  std::lock_guard g(mu_);
  auto& slot = streams_[sid];
  if (slot) slot->end();
  slot = reader;
}

void Media::detach(const std::string& sid, const Reader* reader) {
  std::lock_guard g(mu_);
  auto it = streams_.find(sid);
  if (it != streams_.end() && it->second.get() == reader) streams_.erase(it);
}

}  // namespace tazu::app
