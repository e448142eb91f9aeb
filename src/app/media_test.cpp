#include "app/media.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>

#include "base/text.h"
#include "support/eventually.h"

namespace tazu::app {
namespace {

using namespace std::chrono_literals;

// A plain HTTP/1.1 client on a socket, so the relay is checked byte for byte
// rather than through another copy of the same HTTP library. Every read gives
// up after a few seconds, so a broken relay fails a test instead of hanging it.
class Client {
 public:
  explicit Client(const std::string& addr, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  void get(std::string_view target, std::string_view host) {
    send("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nAccept: */*\r\n\r\n");
  }

  struct Head {
    int status = 0;
    std::string version;  // "HTTP/1.1"
    std::map<std::string, std::string> fields;  // lower-case names
  };
  // Status line and header fields.
  std::optional<Head> head() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string text = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    Head h;
    size_t eol = text.find("\r\n");
    std::string status = text.substr(0, eol);
    if (!status.starts_with("HTTP/1.")) return std::nullopt;
    h.version = status.substr(0, 8);
    h.status = std::stoi(status.substr(9, 3));
    for (size_t at = eol + 2; at < text.size();) {
      size_t next = text.find("\r\n", at);
      std::string line = text.substr(at, next - at);
      size_t colon = line.find(':');
      h.fields[lowerAscii(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
      at = next + 2;
    }
    return h;
  }

  // Everything until the server closes.
  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  struct Record {
    uint8_t kind = 0;
    Bytes payload;
  };
  // The next record of a chunked media body; none once the body ended with
  // its last chunk (`cleanEnd`) or the connection broke.
  std::optional<Record> record() {
    while (body_.size() < 5 || body_.size() < 5 + len32()) {
      if (cleanEnd || !chunk()) return std::nullopt;
    }
    Record r{body_[0], Bytes(body_.begin() + 5, body_.begin() + 5 + len32())};
    body_.erase(body_.begin(), body_.begin() + 5 + r.payload.size());
    return r;
  }

  // Whether the connection ends (EOF) with nothing more to read.
  bool closedByServer() { return buf_.empty() && !fill() && buf_.empty(); }
  // Whether the server closes the connection unasked: the end itself, not
  // a read that gave up.
  bool closedUnasked() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Waits until the server has sent bytes that were not read yet.
  bool dataWaiting() {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }

  bool cleanEnd = false;
  std::vector<size_t> chunkSizes;

 private:
  // N of the record at the front of the body.
  size_t len32() const {
    return size_t{body_[1]} << 24 | size_t{body_[2]} << 16 | size_t{body_[3]} << 8 | body_[4];
  }

  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Decodes one chunk of the body into body_.
  bool chunk() {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos)
      if (!fill()) return false;
    size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    while (buf_.size() < eol + 2 + size + 2)
      if (!fill()) return false;
    if (buf_.compare(eol + 2 + size, 2, "\r\n") != 0) return false;
    if (size == 0) {
      cleanEnd = true;  // last chunk, no trailer
      buf_.erase(0, eol + 4);
      return false;
    }
    chunkSizes.push_back(size);
    body_.insert(body_.end(), buf_.begin() + eol + 2, buf_.begin() + eol + 2 + size);
    buf_.erase(0, eol + 2 + size + 2);
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  Bytes body_;
};

// The relay's key-frame requests, as the manager would receive them.
struct Keys {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sids;

  Media::WantKey hook() {
    return [this](const std::string& sid) {
      std::lock_guard g(mu);
      sids.push_back(sid);
      cv.notify_all();
    };
  }
  size_t count() {
    std::lock_guard g(mu);
    return sids.size();
  }
  // Waits until at least `n` requests came.
  bool reach(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return sids.size() >= n; });
  }
};

// Polls a condition that the relay's I/O thread makes true.
using test::eventually;

std::string target(const Media& m, const std::string& sid) {
  std::string url = m.url(sid);
  return url.substr(url.find("/media/"));
}

codec::EncodedFrame frame(codec::Codec c, bool key, int w, int h, Bytes data) {
  codec::EncodedFrame f;
  f.codec = c;
  f.Key = key;
  f.Width = w;
  f.Height = h;
  f.Data = std::move(data);
  return f;
}

// Opens the stream of `sid` and reads its head.
std::unique_ptr<Client> reader(const Media& m, const std::string& sid, int rcvbuf = 0) {
  auto c = std::make_unique<Client>(m.addr(), rcvbuf);
  c->get(target(m, sid), m.addr());
  auto h = c->head();
  EXPECT_TRUE(h && h->status == 200);
  return c;
}

TEST(MediaRelay, AddressTokenAndURL) {
  Media a, b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(a.addr().starts_with("127.0.0.1:"));
  EXPECT_NE(a.addr(), b.addr());
  EXPECT_EQ(a.token().size(), 48u);
  EXPECT_EQ(a.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.token(), b.token());
  EXPECT_EQ(a.url("s-1"), "http://" + a.addr() + "/media/s-1?t=" + a.token());
}

TEST(MediaRelay, RefusesAnyOtherRequest) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  const std::string port = m.addr().substr(m.addr().find(':') + 1);
  const std::string good = "/media/s1?t=" + m.token();
  std::string wrongToken = m.token();
  wrongToken.back() = wrongToken.back() == '0' ? '1' : '0';
  std::string upper = m.token();
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"host localhost", "GET " + good + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n"},
      {"host without port", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"other host", "GET " + good + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n"},
      {"no host", "GET " + good + " HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET " + good + " HTTP/1.1\r\nHost: " + m.addr() + "\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"two hosts apart", "GET " + good + " HTTP/1.1\r\nHost: " + m.addr() + "\r\nAccept: */*\r\nHost: evil.example\r\n\r\n"},
      {"no token", "GET /media/s1 HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"empty token", "GET /media/s1?t= HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"wrong token", "GET /media/s1?t=" + wrongToken + " HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"token cut short", "GET /media/s1?t=" + m.token().substr(0, 47) + " HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"token upper case", "GET /media/s1?t=" + upper + " HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"token in another parameter", "GET /media/s1?x=" + m.token() + " HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"other path", "GET /other/s1?t=" + m.token() + " HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
      {"path without slash", "GET /media?t=" + m.token() + " HTTP/1.1\r\nHost: " + m.addr() + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client cl(m.addr());
    cl.send(c.request);
    auto h = cl.head();
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->status, 403) << c.what;
    EXPECT_EQ(cl.rest(), "forbidden") << c.what;
  }
  EXPECT_FALSE(m.reading("s1"));
  EXPECT_EQ(keys.count(), 0u);

  // The same request with the right Host and token is served; the token may
  // follow other parameters and be percent-encoded.
  Client ok(m.addr());
  ok.get("/media/s1?x=1&t=%" + hex(asBytes(m.token().substr(0, 1))) + m.token().substr(1), m.addr());
  auto h = ok.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(keys.reach(1));
  EXPECT_TRUE(m.reading("s1"));
}

TEST(MediaRelay, StreamsRecordsByteForByte) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  Client c(m.addr());
  c.get(target(m, "s1"), m.addr());
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->fields["content-type"], "application/octet-stream");
  EXPECT_EQ(h->fields["cache-control"], "no-store");
  EXPECT_EQ(h->fields["access-control-allow-origin"], "*");
  EXPECT_EQ(h->fields["transfer-encoding"], "chunked");
  // The stream starts with a key-frame request for its session.
  ASSERT_TRUE(keys.reach(1));
  EXPECT_EQ(keys.sids[0], "s1");

  Bytes vp8 = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  m.Frame("s1", frame(codec::Codec::VP8, true, 1920, 1080, vp8));
  m.Frame("other", frame(codec::Codec::VP8, true, 1920, 1080, vp8));  // nobody reads it
  m.Frame("s1", frame(codec::Codec::Tiles, false, 70000, 1, {}));     // low 16 bits of the size
  const int16_t samples[] = {1, -1, 32767, -32768, 0x1234};
  m.Audio("s1", samples);
  m.Frame("s1", frame(codec::Codec::H264, false, 640, 480, Bytes(100000, 0x5a)));

  struct Want {
    uint8_t kind;
    Bytes payload;
  } want[] = {
      {1, {0x02, 0x01, 0x07, 0x80, 0x04, 0x38, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}},
      {1, {0x01, 0x00, 0x11, 0x70, 0x00, 0x01}},
      {2, {0x01, 0x00, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x80, 0x34, 0x12}},
      {1, [] {
         Bytes p = {0x03, 0x00, 0x02, 0x80, 0x01, 0xe0};
         p.resize(6 + 100000, 0x5a);
         return p;
       }()},
  };
  for (const auto& w : want) {
    auto r = c.record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, w.kind);
    EXPECT_EQ(r->payload, w.payload);
  }
  // One chunk per record: each is flushed on its own, none batched or split.
  ASSERT_EQ(c.chunkSizes.size(), 4u);
  EXPECT_EQ(c.chunkSizes[0], 5u + 12u);
  EXPECT_EQ(c.chunkSizes[3], 5u + 100006u);

  // Ended closes the response with its last chunk.
  m.Ended("s1");
  EXPECT_FALSE(c.record());
  EXPECT_TRUE(c.cleanEnd);
  EXPECT_TRUE(c.closedByServer());
  EXPECT_FALSE(m.reading("s1"));
  m.Ended("s1");  // again: nothing to do
  EXPECT_EQ(keys.count(), 1u);
}

TEST(MediaRelay, OldClientsGetAnUnframedBodyEndedByClosing) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  Client c(m.addr());
  c.send("GET " + target(m, "s1") + " HTTP/1.0\r\nHost: " + m.addr() + "\r\n\r\n");
  auto h = c.head();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, "HTTP/1.0");
  EXPECT_EQ(h->status, 200);
  EXPECT_FALSE(h->fields.contains("transfer-encoding"));
  ASSERT_TRUE(keys.reach(1));
  m.Frame("s1", frame(codec::Codec::Tiles, true, 2, 3, {9}));
  ASSERT_TRUE(c.dataWaiting());
  m.Ended("s1");
  EXPECT_EQ(c.rest(), std::string("\x01\x00\x00\x00\x07\x01\x01\x00\x02\x00\x03\x09", 12));
}

TEST(MediaRelay, SecondReaderEndsTheFirst) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  auto first = reader(m, "s1");
  ASSERT_TRUE(keys.reach(1));
  m.Frame("s1", frame(codec::Codec::VP8, true, 8, 8, {1}));
  ASSERT_TRUE(first->record());

  auto second = reader(m, "s1");
  // The older response ends cleanly and a key frame is asked for the new reader.
  EXPECT_FALSE(first->record());
  EXPECT_TRUE(first->cleanEnd);
  ASSERT_TRUE(keys.reach(2));
  EXPECT_EQ(keys.sids[1], "s1");

  m.Frame("s1", frame(codec::Codec::VP8, true, 8, 8, {2}));
  auto r = second->record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.back(), 2);
  // The first request's end did not take the newer reader's place.
  EXPECT_TRUE(m.reading("s1"));

  // A page that goes away frees its place.
  second->close();
  EXPECT_TRUE(eventually([&] { return !m.reading("s1"); }));
  EXPECT_EQ(keys.count(), 2u);
}

TEST(MediaRelay, NothingReadMeansNothingKept) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  const int16_t samples[960 * 2] = {};
  for (int i = 0; i < 200; ++i) {
    m.Frame("s1", frame(codec::Codec::VP8, i == 0, 8, 8, {static_cast<uint8_t>(i)}));
    m.Audio("s1", samples);
  }
  m.Ended("s1");  // no reader: nothing happens
  EXPECT_FALSE(m.reading("s1"));
  EXPECT_EQ(keys.count(), 0u);  // dropped without asking for key frames

  // A reader that comes later gets only what is pushed after it came.
  auto c = reader(m, "s1");
  ASSERT_TRUE(keys.reach(1));
  m.Frame("s1", frame(codec::Codec::VP8, true, 8, 8, {0xAA}));
  auto r = c->record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.back(), 0xAA);
}

// A reader that asks for key frames itself opens with "key=0": the relay
// asks nothing for it and still hands it every frame.
TEST(MediaRelay, AReaderOpenedWithKeyZeroStartsWithoutAKeyRequest) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  const std::string url = m.url("s1", false);
  EXPECT_EQ(url, m.url("s1") + "&key=0");
  Client c(m.addr());
  c.get(url.substr(url.find("/media/")), m.addr());
  auto h = c.head();
  ASSERT_TRUE(h && h->status == 200);
  m.Frame("s1", frame(codec::Codec::VP8, false, 8, 8, {7}));
  auto r = c.record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.back(), 7);

  // Requests are handed on in order: a reader of another session that
  // opens afterwards has the first one.
  auto other = reader(m, "s2");
  ASSERT_TRUE(keys.reach(1));
  EXPECT_EQ(keys.sids[0], "s2");
  EXPECT_EQ(keys.count(), 1u);
}

TEST(MediaRelay, StalledReaderKeepsOneHundredTwentyThenEveryVideoDropAsksForKey) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  // A reader with a tiny receive buffer that stops reading after the head.
  auto c = reader(m, "s1", 4096);
  ASSERT_TRUE(keys.reach(1));

  // A first record larger than every socket buffer on the way: its write
  // cannot finish while the page does not read, so the writer is stuck in it
  // from the moment the first bytes arrive.
  size_t wmemMax = 4 << 20;
  {
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    size_t lo, def;
    f >> lo >> def >> wmemMax;
  }
  const size_t big = 2 * wmemMax + (1 << 20);
  m.Frame("s1", frame(codec::Codec::VP8, true, 1920, 1080, Bytes(big, 0x11)));
  ASSERT_TRUE(c->dataWaiting());

  // 120 records fill the queue; nobody is asked for anything.
  for (uint8_t i = 0; i < 120; ++i) m.Frame("s1", frame(codec::Codec::VP8, false, 8, 8, {i}));
  // Sound that does not fit is dropped silently; every video frame that does
  // not fit asks for a key frame.
  const int16_t samples[4] = {1, 2, 3, 4};
  for (int i = 0; i < 5; ++i) m.Audio("s1", samples);
  for (int i = 0; i < 10; ++i) m.Frame("s1", frame(codec::Codec::VP8, false, 8, 8, {0xEE}));
  ASSERT_TRUE(keys.reach(11));
  std::this_thread::sleep_for(100ms);  // room for any wrong extra request to show
  EXPECT_EQ(keys.count(), 11u);

  // Reading again: the big frame, then exactly the 120 queued records in order.
  auto first = c->record();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.size(), 6 + big);
  for (int i = 0; i < 120; ++i) {
    auto r = c->record();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->kind, 1) << i;
    ASSERT_EQ(r->payload.back(), i);
  }
  // Nothing that was dropped comes late.
  m.Ended("s1");
  EXPECT_FALSE(c->record());
  EXPECT_TRUE(c->cleanEnd);
}

TEST(MediaRelay, EndedCutsAStalledReaderAfterAGrace) {
  Keys keys;
  Media m(keys.hook(), 100ms);
  ASSERT_TRUE(m.start());
  auto c = reader(m, "s1", 4096);
  ASSERT_TRUE(keys.reach(1));
  m.Frame("s1", frame(codec::Codec::VP8, true, 4096, 2160, Bytes(16 << 20, 0x22)));
  ASSERT_TRUE(c->dataWaiting());
  // The page does not read on within the grace: the response cannot end
  // with its last chunk, so the connection is cut; the session's place is
  // free at once.
  m.Ended("s1");
  EXPECT_FALSE(m.reading("s1"));
  std::this_thread::sleep_for(400ms);  // the page stays stalled past the grace
  EXPECT_FALSE(c->record());
  EXPECT_FALSE(c->cleanEnd);
}

// A connection that says nothing is closed after the wait for its request.
TEST(MediaRelay, AConnectionThatSendsNoRequestIsClosed) {
  Media m({}, kMediaEndGrace, 50ms);
  ASSERT_TRUE(m.start());
  Client silent(m.addr());
  EXPECT_TRUE(silent.closedUnasked());
  // A request after that wait finds nobody listening on that connection.
  auto c = reader(m, "s1");
  EXPECT_TRUE(m.reading("s1"));
}

// Connections waiting for their request are few: the oldest goes when
// another comes. Streams do not count and add room for their session's
// page; the connections left are served as usual.
TEST(MediaRelay, OnlyAFewConnectionsWaitAndTheOldestGoesFirst) {
  for (const bool withStream : {false, true}) {
    SCOPED_TRACE(withStream ? "one session read" : "nothing read");
    Keys keys;
    Media m(keys.hook(), kMediaEndGrace, std::chrono::hours(1));
    ASSERT_TRUE(m.start());
    std::unique_ptr<Client> stream;
    if (withStream) stream = reader(m, "s1");
    const size_t room = kMediaWaiting + (withStream ? kMediaWaitingPerReader : 0);
    std::vector<std::unique_ptr<Client>> idle;
    for (size_t i = 0; i < room + 2; ++i) idle.push_back(std::make_unique<Client>(m.addr()));
    // The two oldest were closed to make room, in order.
    EXPECT_TRUE(idle[0]->closedUnasked());
    EXPECT_TRUE(idle[1]->closedUnasked());
    // The next oldest is still there and gets its stream.
    idle[2]->get(target(m, "s2"), m.addr());
    auto h = idle[2]->head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    if (stream) {
      m.Frame("s1", frame(codec::Codec::VP8, true, 8, 8, {7}));
      auto r = stream->record();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->payload.back(), 7);
    }
  }
}

// A frame carries no more than its picture can need; a larger one is no
// picture at all and is dropped before it is copied.
TEST(MediaRelay, AFrameLargerThanItsPictureNeedsIsDropped) {
  struct Case {
    int w, h;
    size_t bytes;
    bool sent;
  } cases[] = {
      {1, 1, kMaxFramePixelBytes + kMaxFrameSlack, true},
      {1, 1, kMaxFramePixelBytes + kMaxFrameSlack + 1, false},
      {0, 0, kMaxFrameSlack + 1, false},
      {640, 480, 640 * 480 * kMaxFramePixelBytes + kMaxFrameSlack, true},
      {640, 480, 8u << 20, false},
  };
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  auto c = reader(m, "s1");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + " " + std::to_string(k.bytes));
    m.Frame("s1", frame(codec::Codec::VP8, true, k.w, k.h, Bytes(k.bytes, 0x33)));
    m.Frame("s1", frame(codec::Codec::VP8, false, 8, 8, {0x44}));  // the marker after it
    auto r = c->record();
    ASSERT_TRUE(r);
    if (k.sent) {
      EXPECT_EQ(r->payload.size(), 6 + k.bytes);
      r = c->record();
      ASSERT_TRUE(r);
    }
    EXPECT_EQ(r->payload, (Bytes{2, 0, 0, 8, 0, 8, 0x44}));
  }
}

// The queue holds at most kMediaQueueBytes: large frames behind a stalled
// page are dropped long before 120 of them (with a key-frame request each).
TEST(MediaRelay, AStalledReadersQueueIsBoundedInBytes) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  auto c = reader(m, "s1", 4096);
  ASSERT_TRUE(keys.reach(1));
  size_t wmemMax = 4 << 20;
  {
    std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
    size_t lo, def;
    f >> lo >> def >> wmemMax;
  }
  // The writer is stuck in this one while the page does not read.
  const size_t big = std::min<size_t>(2 * wmemMax + (1 << 20), 60u << 20);
  m.Frame("s1", frame(codec::Codec::VP8, true, 4096, 2160, Bytes(big, 0x11)));
  ASSERT_TRUE(c->dataWaiting());
  const size_t each = 7u << 20, fit = kMediaQueueBytes / (each + kRecordHeader + codec::kBlockHeader);
  for (size_t i = 0; i < fit + 3; ++i)
    m.Frame("s1", frame(codec::Codec::VP8, false, 1920, 1080, Bytes(each, static_cast<uint8_t>(i))));
  ASSERT_TRUE(keys.reach(1 + 3));
  auto first = c->record();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.size(), 6 + big);
  for (size_t i = 0; i < fit; ++i) {
    auto r = c->record();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->payload.size(), 6 + each) << i;
    ASSERT_EQ(r->payload.back(), i) << i;
  }
  m.Ended("s1");
  EXPECT_FALSE(c->record());
  EXPECT_TRUE(c->cleanEnd);
  EXPECT_EQ(keys.count(), 1u + 3u);
}

TEST(MediaRelay, StopEndsStreamsAndDropsLaterRecords) {
  Keys keys;
  Media m(keys.hook());
  ASSERT_TRUE(m.start());
  auto c = reader(m, "s1");
  ASSERT_TRUE(keys.reach(1));
  m.stop();
  EXPECT_FALSE(c->record());
  EXPECT_FALSE(m.reading("s1"));
  m.Frame("s1", frame(codec::Codec::VP8, true, 8, 8, {1}));  // no crash, nothing kept
  m.Ended("s1");
  EXPECT_EQ(keys.count(), 1u);
}

TEST(MediaRelay, KeyHookCanBeSetAfterStart) {
  auto made = newMedia({});
  ASSERT_TRUE(made);
  Keys keys;
  (*made)->setWantKey(keys.hook());
  auto c = reader(**made, "late");
  ASSERT_TRUE(keys.reach(1));
  EXPECT_EQ(keys.sids[0], "late");
}

}  // namespace
}  // namespace tazu::app
