// Two engines (or one engine and a hand-written peer) over a real link pair
// made through the real ID server, inside a network namespace of the test's
// own with only loopback.
#include "files/transfer.h"

#include <sodium.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <random>
#include <set>

#include "base/encoding.h"
#include "peer/link.h"
#include "peer/signal.h"
#include "support/eventually.h"
#include "support/idserver.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace tazu::files {
namespace {

using namespace std::chrono_literals;
using test::slurp;
using test::spit;
using test::TempDir;

Instant after(Duration d) { return std::chrono::steady_clock::now() + d; }

using test::eventually;

std::string randomData(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string sha256Hex(std::string_view data) {
  uint8_t sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return hex(sum);
}

// Every plain file below `root`, relative to it (hidden ones included).
std::set<std::string> filesBelow(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert(e.path().lexically_relative(root).string());
  return out;
}

// One computer: a signalling client of the test's ID server that opens the
// link when "start" arrives (and allows every ring when it is the host).
class Side final : public peer::Sender {
 public:
  Side(const std::string& url, bool viewer) : key(peer::Key::generate()), viewer_(viewer), client_(key) {
    client_.URL = url;
    client_.Handle = [this](const peer::Msg& m) { handle(m); };
    runner_ = std::jthread([this](std::stop_token st) { (void)client_.Run(st); });
  }
  ~Side() override { runner_.request_stop(); }
  Status Send(const peer::Msg& m) override { return client_.Send(m); }
  std::string id() {
    EXPECT_TRUE(eventually([&] { return !client_.ID().empty(); })) << "not signed in";
    return client_.ID();
  }
  void ring(Side& host) {
    std::string to = host.id();
    id();
    ASSERT_TRUE(client_.Ring({}, to, "viewer", true, [](const std::string&) {}));
  }
  std::shared_ptr<peer::Link> link() {
    EXPECT_TRUE(opened_.wait(after(20s))) << "no link";
    std::lock_guard g(mu_);
    return link_;
  }
  void release() {
    std::lock_guard g(mu_);
    link_.reset();
  }
  peer::Key key;

 private:
  void handle(const peer::Msg& m) {
    if (m.T == "request" && !viewer_) {
      peer::Msg allow;
      allow.T = "allow";
      allow.SID = m.SID;
      (void)client_.Send(allow);
      return;
    }
    if (m.T == "start") {
      auto l = peer::Link::Open(*this, key, peer::kSessionChannels, true, m);
      std::lock_guard g(mu_);
      if (l) link_ = *l;
      opened_.set();
      return;
    }
    std::shared_ptr<peer::Link> l;
    {
      std::lock_guard g(mu_);
      l = link_;
    }
    if (l) l->Signal(m);
  }
  const bool viewer_;
  std::mutex mu_;
  std::shared_ptr<peer::Link> link_;
  tazu::Event opened_;
  peer::Client client_;
  std::jthread runner_;
};

// The real "files" channel of one side, seen through a window: it records
// every message sent and received, can hold a send (to stop a sender at a
// chosen piece), and hands what arrives to the engine of the moment.
class Wire final : public peer::Channel {
 public:
  struct Msg {
    char kind;
    size_t size;
    std::string body;  // JSON bodies only
  };
  explicit Wire(peer::Channel& ch) : ch_(ch) {
    EXPECT_TRUE(ch_.onMessage([this](std::span<const uint8_t> d, bool) {
      std::lock_guard t(targetMu_);
      {
        std::lock_guard g(mu_);
        received_.push_back(record(d));
      }
      cv_.notify_all();
      if (target_) target_(d);
    }));
  }

  const std::string& label() const override { return ch_.label(); }
  bool isOpen() const override { return ch_.isOpen(); }
  uint64_t bufferedAmount() const override { return ch_.bufferedAmount(); }
  bool waitBuffered(uint64_t atMost, Instant deadline, std::stop_token stop, Clock& clock) override {
    return ch_.waitBuffered(atMost, deadline, stop, clock);
  }
  Status onMessage(Hook) override { return fail("test: the wire owns the hook"); }
  Inbox inboxForTesting() const override { return ch_.inboxForTesting(); }
  void closeForTesting() override { ch_.closeForTesting(); }
  Status send(std::span<const uint8_t> data, bool binary) override {
    size_t pieces = 0;
    {
      std::lock_guard g(mu_);
      sent_.push_back(record(data));
      if (!data.empty() && data[0] == 'D') pieces = ++pieces_;
    }
    cv_.notify_all();
    if (pieces) {
      if (onPiece) onPiece(pieces);
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return holdAt_ == 0 || pieces < holdAt_; });
    }
    return ch_.send(data, binary);
  }

  // Where arriving messages go (null: nowhere). Waits for a call in progress.
  void route(std::function<void(std::span<const uint8_t>)> to) {
    std::lock_guard t(targetMu_);
    target_ = std::move(to);
  }
  // Holds the sending of the n-th data piece (and later ones) until release.
  void holdAt(size_t n) {
    std::lock_guard g(mu_);
    holdAt_ = n;
  }
  void release() {
    {
      std::lock_guard g(mu_);
      holdAt_ = 0;
    }
    cv_.notify_all();
  }
  // Waits until a sender is held.
  bool waitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, after(20s), [&] { return holdAt_ != 0 && pieces_ >= holdAt_; });
  }
  // Called (on the sending thread) with the count of each data piece.
  std::function<void(size_t)> onPiece;

  std::vector<Msg> sent() {
    std::lock_guard g(mu_);
    return sent_;
  }
  std::vector<Msg> received() {
    std::lock_guard g(mu_);
    return received_;
  }
  static size_t count(const std::vector<Msg>& ms, char kind) {
    return std::count_if(ms.begin(), ms.end(), [&](const Msg& m) { return m.kind == kind; });
  }
  // Waits until a message of `kind` has arrived; returns the first.
  std::optional<Msg> awaitReceived(char kind) {
    std::unique_lock l(mu_);
    std::optional<Msg> found;
    cv_.wait_until(l, after(20s), [&] {
      for (auto& m : received_)
        if (m.kind == kind) return found = m, true;
      return false;
    });
    return found;
  }

  // Sends a hand-made message: a kind and a JSON body, or a data piece.
  void raw(char kind, const Json& body) {
    std::string m(1, kind);
    m += dumpCompact(body);
    ASSERT_TRUE(ch_.send(asBytes(m), true));
  }
  void piece(uint32_t id, std::string_view bytes) {
    std::string m = "D";
    for (int s = 24; s >= 0; s -= 8) m += static_cast<char>(id >> s);
    m += bytes;
    ASSERT_TRUE(ch_.send(asBytes(m), true));
  }

 private:
  static Msg record(std::span<const uint8_t> d) {
    Msg m{d.empty() ? '\0' : static_cast<char>(d[0]), d.size(), {}};
    if (m.kind != 'D' && !d.empty()) m.body = asText(d.subspan(1));
    return m;
  }
  peer::Channel& ch_;
  std::mutex targetMu_;
  std::function<void(std::span<const uint8_t>)> target_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> sent_, received_;
  size_t pieces_ = 0;
  size_t holdAt_ = 0;
};

// The reports of one engine.
class Reports {
 public:
  Transfer::Report hook(Clock* clock = nullptr) {
    return [this, clock](const Event& e) {
      {
        std::lock_guard g(mu_);
        all_.push_back(e);
        if (clock) at_.push_back(clock->now());
      }
      cv_.notify_all();
    };
  }
  std::vector<Event> all() {
    std::lock_guard g(mu_);
    return all_;
  }
  std::vector<Event> of(uint32_t id) {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.ID == id) out.push_back(e);
    return out;
  }
  std::vector<Instant> times() {
    std::lock_guard g(mu_);
    return at_;
  }
  // Waits for the final report of `id` (or of the first transfer when 0).
  Event final(uint32_t id = 0) {
    std::unique_lock l(mu_);
    Event found;
    bool ok = cv_.wait_until(l, after(30s), [&] {
      for (auto& e : all_)
        if ((id == 0 || e.ID == id) && e.State != "going") return found = e, true;
      return false;
    });
    EXPECT_TRUE(ok) << "no final report for " << id;
    return found;
  }
  // Waits for a report of `id` in `state` (a sender's "done" may still turn
  // "failed" when the receiver objects).
  Event reach(uint32_t id, std::string_view state) {
    std::unique_lock l(mu_);
    Event found;
    bool ok = cv_.wait_until(l, after(30s), [&] {
      for (auto& e : all_)
        if (e.ID == id && e.State == state) return found = e, true;
      return false;
    });
    EXPECT_TRUE(ok) << "no report " << state << " for " << id;
    return found;
  }
  // Waits for the first report of `id` (or of any transfer when 0).
  Event first(uint32_t id = 0) {
    std::unique_lock l(mu_);
    Event found;
    bool ok = cv_.wait_until(l, after(30s), [&] {
      for (auto& e : all_)
        if (id == 0 || e.ID == id) return found = e, true;
      return false;
    });
    EXPECT_TRUE(ok) << "no report for " << id;
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_;
  std::vector<Instant> at_;
};

// A link pair for each test; engines are made by the test.
class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::isolateNetwork();
    server_ = new test::IdServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    host_ = std::make_unique<Side>(server_->url(), false);
    viewer_ = std::make_unique<Side>(server_->url(), true);
    viewer_->ring(*host_);
    v_ = viewer_->link();
    h_ = host_->link();
    ASSERT_TRUE(v_ && h_);
    std::stop_source never;
    ASSERT_TRUE(v_->Wait(never.get_token(), after(20s)));
    ASSERT_TRUE(h_->Wait(never.get_token(), after(20s)));
    hw_ = std::make_unique<Wire>(*h_->Channel("files"));
    vw_ = std::make_unique<Wire>(*v_->Channel("files"));
    hostOpt.Downloads = dir_ / "host-dl";
    hostOpt.Host = true;
    hostOpt.Files = true;
    viewerOpt.Downloads = dir_ / "dl";
    viewerOpt.PrintDir = dir_ / "jobs";
    viewerOpt.Files = true;
  }
  void TearDown() override {
    if (hw_) hw_->release();
    if (vw_) vw_->release();
    if (hw_) hw_->route(nullptr);
    if (vw_) vw_->route(nullptr);
    host.reset();
    viewer.reset();
    if (viewer_) viewer_->release();
    if (host_) host_->release();
    v_.reset();
    h_.reset();
    viewer_.reset();
    host_.reset();
  }

  // Makes the engines with the options as they stand (null clock: real).
  void makeHost(Clock& clock = Clock::real()) {
    host = std::make_unique<Transfer>(*hw_, hostOpt, hostReports.hook(&clock), clock);
    hw_->route([this](std::span<const uint8_t> d) { host->Handle(d); });
  }
  void makeViewer(Clock& clock = Clock::real()) {
    viewer = std::make_unique<Transfer>(*vw_, viewerOpt, viewerReports.hook(&clock), clock);
    vw_->route([this](std::span<const uint8_t> d) { viewer->Handle(d); });
  }
  void makeBoth() {
    makeHost();
    makeViewer();
  }

  static test::IdServer* server_;
  TempDir dir_;
  std::unique_ptr<Side> host_, viewer_;
  std::shared_ptr<peer::Link> v_, h_;
  std::unique_ptr<Wire> hw_, vw_;
  Options hostOpt, viewerOpt;
  Reports hostReports, viewerReports;
  std::unique_ptr<Transfer> host, viewer;
};
test::IdServer* TransferTest::server_ = nullptr;

TEST_F(TransferTest, FilesArriveWholeBothWays) {
  makeBoth();
  struct Case {
    size_t size;
    bool fromHost;
  } cases[] = {{0, true}, {1, false}, {kPiece, true}, {kPiece + 1, false}, {3 * kPiece + 77, true},
               {1 << 20, false}};
  int n = 0;
  for (auto& c : cases) {
    std::string name = "f" + std::to_string(n++) + ".bin";
    std::string data = randomData(c.size, n);
    auto from = dir_ / "src" / name;
    spit(from, data);
    Transfer& sender = c.fromHost ? *host : *viewer;
    Reports& sent = c.fromHost ? hostReports : viewerReports;
    Reports& got = c.fromHost ? viewerReports : hostReports;
    auto folder = c.fromHost ? viewerOpt.Downloads : hostOpt.Downloads;

    auto id = sender.SendFile(from);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id % 2, c.fromHost ? 1u : 0u);
    Event in = got.final(*id);
    ASSERT_EQ(in.State, "done") << in.Error;
    EXPECT_EQ(in.Path, (folder / name).string());
    EXPECT_EQ(in.Name, name);
    EXPECT_EQ(in.Done, static_cast<int64_t>(c.size));
    EXPECT_FALSE(in.Out);
    EXPECT_EQ(slurp(folder / name), data) << c.size;
    // The receiver reports the accepted offer once, then the end.
    auto inReports = got.of(*id);
    ASSERT_EQ(inReports.size(), 2u);
    EXPECT_EQ(inReports[0].State, "going");
    EXPECT_EQ(inReports[0].Done, 0);
    EXPECT_EQ(inReports[0].Size, static_cast<int64_t>(c.size));

    Event out = sent.final(*id);
    EXPECT_EQ(out.State, "done");
    EXPECT_TRUE(out.Out);
    EXPECT_EQ(out.Done, static_cast<int64_t>(c.size));
    EXPECT_EQ(out.Name, name);
  }
  // Nothing but the files: no ".part" left anywhere.
  EXPECT_EQ(filesBelow(viewerOpt.Downloads), (std::set<std::string>{"f0.bin", "f2.bin", "f4.bin"}));
  EXPECT_EQ(filesBelow(hostOpt.Downloads), (std::set<std::string>{"f1.bin", "f3.bin", "f5.bin"}));

  // On the wire: the empty file is an offer and an end with the digest of
  // nothing; 32,768 bytes travel as one piece of 4 + 32,768 bytes.
  // (Acknowledgements of the files the viewer sent are left out.)
  std::vector<Wire::Msg> msgs;
  for (auto& m : vw_->received())
    if (m.kind != 'A') msgs.push_back(m);
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].kind, 'O');
  EXPECT_EQ(parseJson(msgs[0].body).value(), parseJson(R"({"id":3,"name":"f0.bin","print":false,"size":0})").value());
  EXPECT_EQ(msgs[1].kind, 'E');
  EXPECT_EQ(parseJson(msgs[1].body).value()["sha256"], sha256Hex(""));
  EXPECT_EQ(msgs[2].kind, 'O');
  EXPECT_EQ(msgs[3].kind, 'D');
  EXPECT_EQ(msgs[3].size, 1 + 4 + kPiece);
  EXPECT_EQ(msgs[4].kind, 'E');
  EXPECT_EQ(parseJson(msgs[4].body).value()["sha256"], sha256Hex(slurp(dir_ / "src" / "f2.bin")));
}

TEST_F(TransferTest, TakenNamesAreNumbered) {
  makeBoth();
  spit(viewerOpt.Downloads / "photo.jpg", "old");
  auto from = dir_ / "src" / "photo.jpg";
  spit(from, "new");
  for (std::string want : {"photo (2).jpg", "photo (3).jpg"}) {
    auto id = host->SendFile(from);
    ASSERT_TRUE(id);
    Event e = viewerReports.final(*id);
    ASSERT_EQ(e.State, "done") << e.Error;
    EXPECT_EQ(e.Name, want);
    EXPECT_EQ(e.Path, (viewerOpt.Downloads / want).string());
    EXPECT_EQ(slurp(e.Path), "new");
  }
  EXPECT_EQ(slurp(viewerOpt.Downloads / "photo.jpg"), "old");
}

// The host side is a hand-written peer from here on: it offers what a
// careless or hostile sender might.
TEST_F(TransferTest, OfferedNamesStayInsideTheirFolder) {
  viewerOpt.Print = true;
  makeViewer();
  spit(dir_ / "outside.txt", "keep");
  std::filesystem::create_directories(viewerOpt.Downloads);
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), (viewerOpt.Downloads / "link.txt").c_str()), 0);

  struct Case {
    std::string offered;
    bool print;
    std::string stored;  // relative to dir_
  } cases[] = {
      {"../../evil.exe", false, "dl/evil.exe"},
      {"..\\..\\evil2.exe", false, "dl/evil2.exe"},
      {"/etc/passwd", false, "dl/passwd"},
      {"C:\\Windows\\win.ini", false, "dl/win.ini"},
      {"CON.txt", false, "dl/_CON.txt"},
      {". . .", false, "dl/file"},
      {"..", false, "dl/file (2)"},
      {"link.txt", false, "dl/link (2).txt"},
      {"a\xE2\x80\xAEtxt.exe", false, "dl/atxt.exe"},
      {"report.docx", true, "jobs/report.pdf"},
      {"../../job", true, "jobs/job.pdf"},
  };
  uint32_t id = 1001;
  for (auto& c : cases) {
    std::string data = c.print ? "%PDF-1.4 " + c.offered : "data of " + c.offered;
    hw_->raw('O', Json{{"id", id}, {"name", c.offered}, {"print", c.print}, {"size", data.size()}});
    hw_->piece(id, data);
    hw_->raw('E', Json{{"id", id}, {"sha256", sha256Hex(data)}});
    Event e = viewerReports.final(id);
    ASSERT_EQ(e.State, "done") << c.offered << ": " << e.Error;
    EXPECT_EQ(e.Path, (dir_ / c.stored).string()) << c.offered;
    EXPECT_EQ(e.Print, c.print);
    EXPECT_EQ(slurp(dir_ / c.stored), data) << c.offered;
    id += 2;
  }
  EXPECT_EQ(slurp(dir_ / "outside.txt"), "keep");
  std::set<std::string> want{"outside.txt", "dl/link.txt"};
  for (auto& c : cases) want.insert(c.stored);
  EXPECT_EQ(filesBelow(dir_.path()), want);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Wire::count(hw_->received(), 'X'), 0u);
}

TEST_F(TransferTest, LyingSendersLoseTheirFileAndTheEngineGoesOn) {
  viewerOpt.Print = true;
  makeViewer();
  struct Case {
    std::string what;
    int64_t announced;
    std::string data;
    bool rightDigest;
    bool print;
    std::string error;
    bool toldBack;  // the receiver answers 'X' with the error
  } cases[] = {
      {"more data", 10, std::string(20, 'm'), true, false, "more data than announced", true},
      {"less data", 10, std::string(5, 'l'), true, false, "the file arrived damaged", false},
      {"wrong digest", 10, std::string(10, 'w'), false, false, "the file arrived damaged", false},
      {"no PDF", 10, std::string(10, 'p'), true, true, "the print job is not a PDF", false},
  };
  uint32_t id = 101;
  for (auto& c : cases) {
    hw_->raw('O', Json{{"id", id}, {"name", "x.bin"}, {"print", c.print}, {"size", c.announced}});
    size_t half = std::min<size_t>(6, c.data.size());
    hw_->piece(id, c.data.substr(0, half));
    hw_->piece(id, c.data.substr(half));
    hw_->raw('E', Json{{"id", id}, {"sha256", c.rightDigest ? sha256Hex(c.data) : sha256Hex("other")}});
    Event e = viewerReports.final(id);
    EXPECT_EQ(e.State, "failed") << c.what;
    EXPECT_EQ(e.Error, c.error) << c.what;
    if (c.toldBack) {
      auto x = hw_->awaitReceived('X');
      ASSERT_TRUE(x) << c.what;
      EXPECT_EQ(parseJson(x->body).value(), (Json{{"error", c.error}, {"id", id}}));
    }
    EXPECT_TRUE(filesBelow(dir_.path()).empty()) << c.what;
    id += 2;
  }
  // Pieces, ends and cancels for transfers that do not exist; bodies that
  // are not JSON; an empty message and unknown kinds.
  size_t reports = viewerReports.all().size();
  hw_->piece(999, "stray");
  hw_->raw('E', Json{{"id", 999}, {"sha256", sha256Hex("")}});
  hw_->raw('C', Json{{"id", 999}});
  hw_->raw('X', Json{{"error", "x"}, {"id", 999}});
  for (std::string junk : {std::string("O{not json"), std::string("Oxx"), std::string("D\1"),
                           std::string("Z{}"), std::string("O{\"id\":-4}"), std::string("O{\"id\":\"3\"}")})
    ASSERT_TRUE(h_->Channel("files")->send(asBytes(junk), true));
  ASSERT_TRUE(h_->Channel("files")->send(std::span<const uint8_t>{}, true));

  // ... and then a good file still arrives.
  hw_->raw('O', Json{{"id", 201}, {"name", "good.txt"}, {"print", false}, {"size", 4}});
  hw_->piece(201, "good");
  hw_->raw('E', Json{{"id", 201}, {"sha256", sha256Hex("good")}});
  Event e = viewerReports.final(201);
  EXPECT_EQ(e.State, "done") << e.Error;
  EXPECT_EQ(viewerReports.all().size(), reports + 2);
  EXPECT_EQ(filesBelow(dir_.path()), (std::set<std::string>{"dl/good.txt"}));
}

// A value nested far deeper than any message needs, yet inside one channel
// message, reaches each side's engine; both refuse it and go on.
TEST_F(TransferTest, DeeplyNestedMessagesAreRefusedOnBothSides) {
  makeBoth();
  constexpr size_t kDepth = 130000;
  for (char kind : {'L', 'l', 'O'}) {
    std::string deep = std::string(1, kind) + R"({"entries":)" + std::string(kDepth, '[') +
                       std::string(kDepth, ']') + R"(,"id":7})";
    ASSERT_LT(deep.size(), peer::kMaxMessage);
    ASSERT_TRUE(v_->Channel("files")->send(asBytes(deep), true));  // to the host
    ASSERT_TRUE(h_->Channel("files")->send(asBytes(deep), true));  // to the viewer
  }
  // Both engines still answer: a listing, and a file each way.
  auto roots = viewer->List("");
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(*roots, listFolder("").value());
  spit(dir_ / "src" / "after.txt", "after");
  for (Transfer* sender : {host.get(), viewer.get()}) {
    auto id = sender->SendFile(dir_ / "src" / "after.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ((sender == host.get() ? viewerReports : hostReports).final(*id).State, "done");
  }
  EXPECT_EQ(Wire::count(hw_->sent(), 'l'), 1u);  // the deep 'L' got no answer
}

// The sender is held at its first data piece while the test changes the
// file under it.
TEST_F(TransferTest, FilesThatChangeWhileSentFailOnTheReceiver) {
  makeBoth();
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> change;
    std::string receiverError, senderState, senderError;
  } cases[] = {
      {"grows",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << std::string(5000, 'g'); },
       "more data than announced", "failed", "more data than announced"},
      {"shrinks", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 40000); },
       "the file arrived damaged", "failed", "the file arrived damaged"},
  };
  for (auto& c : cases) {
    auto from = dir_ / "src" / (c.what + ".bin");
    spit(from, randomData(200000));
    hw_->holdAt(Wire::count(hw_->sent(), 'D') + 1);
    auto id = host->SendFile(from);
    ASSERT_TRUE(id);
    ASSERT_TRUE(hw_->waitHeld());
    c.change(from);
    hw_->release();
    Event in = viewerReports.final(*id);
    EXPECT_EQ(in.State, "failed") << c.what;
    EXPECT_EQ(in.Error, c.receiverError) << c.what;
    Event out = hostReports.reach(*id, c.senderState);
    EXPECT_EQ(out.Error, c.senderError) << c.what;
  }
  EXPECT_TRUE(filesBelow(viewerOpt.Downloads).empty());
}

TEST_F(TransferTest, CancelFromEitherSide) {
  makeBoth();
  for (bool byReceiver : {true, false}) {
    SCOPED_TRACE(byReceiver ? "receiver cancels" : "sender cancels");
    auto from = dir_ / "src" / "big.bin";
    spit(from, randomData(10 * kPiece));
    size_t before = Wire::count(hw_->sent(), 'D');
    hw_->holdAt(before + 2);
    auto id = host->SendFile(from);
    ASSERT_TRUE(id);
    ASSERT_TRUE(hw_->waitHeld());
    Event going = viewerReports.first(*id);
    ASSERT_EQ(going.State, "going");
    ASSERT_TRUE(eventually([&] {
      for (auto& f : filesBelow(viewerOpt.Downloads))
        if (f.starts_with(".big.bin.") && f.ends_with(".part")) return true;
      return false;
    }));

    (byReceiver ? viewer : host)->Cancel(*id);
    EXPECT_EQ(viewerReports.final(*id).State, "cancelled");
    EXPECT_EQ(hostReports.final(*id).State, "cancelled");
    EXPECT_TRUE(filesBelow(viewerOpt.Downloads).empty());
    auto cancels = Wire::count((byReceiver ? vw_ : hw_)->sent(), 'C');
    EXPECT_EQ(cancels, 1u);

    // Cancelling what has ended sends nothing, from either side.
    viewer->Cancel(*id);
    host->Cancel(*id);
    EXPECT_EQ(Wire::count(vw_->sent(), 'C') + Wire::count(hw_->sent(), 'C'), 1u + (byReceiver ? 0u : 1u));

    // The sender stops before the piece after the one it was sending.
    hw_->release();
    std::this_thread::sleep_for(50ms);
    auto sent = hw_->sent();
    EXPECT_EQ(Wire::count(sent, 'D'), before + 2);
    EXPECT_EQ(Wire::count(sent, 'E'), 0u);
    auto ends = hostReports.of(*id);
    EXPECT_EQ(std::count_if(ends.begin(), ends.end(), [](auto& e) { return e.State != "going"; }), 1);
    EXPECT_LE(hostReports.final(*id).Done, static_cast<int64_t>(2 * kPiece));
  }
  // Both engines go on.
  auto small = dir_ / "src" / "after.txt";
  spit(small, "after");
  auto id = host->SendFile(small);
  ASSERT_TRUE(id);
  EXPECT_EQ(viewerReports.final(*id).State, "done");
}

TEST_F(TransferTest, CloseCancelsEverythingQuietly) {
  makeBoth();
  auto from = dir_ / "src" / "big.bin";
  spit(from, randomData(10 * kPiece));
  hw_->holdAt(2);
  auto id = host->SendFile(from);
  ASSERT_TRUE(id);
  ASSERT_TRUE(hw_->waitHeld());
  ASSERT_EQ(viewerReports.first(*id).State, "going");
  viewer->Close();
  EXPECT_EQ(viewerReports.final(*id).State, "cancelled");
  EXPECT_TRUE(filesBelow(viewerOpt.Downloads).empty());
  EXPECT_EQ(Wire::count(vw_->sent(), 'C'), 0u);
  EXPECT_FALSE(viewer->SendFile(from));
  EXPECT_EQ(viewer->List("").error().text(), kEnded);

  hw_->release();
  host->Close();  // while its stream may still run
  EXPECT_EQ(hostReports.final(*id).State, "cancelled");
  hw_->route(nullptr);
  host.reset();  // joins the stream
  EXPECT_EQ(Wire::count(hw_->sent(), 'E'), 0u);
}

// Progress is paced on the engine's clock; here every piece sent takes 70 ms
// of fake time, so a report is due after every third piece.
TEST_F(TransferTest, ProgressAtMostEveryTwoHundredMilliseconds) {
  FakeClock clock;
  makeHost(clock);
  makeViewer();
  hw_->onPiece = [&](size_t) { clock.advance(70ms); };
  auto from = dir_ / "src" / "paced.bin";
  spit(from, randomData(40 * kPiece));
  Instant start = clock.now();
  auto id = host->SendFile(from);
  ASSERT_TRUE(id);
  EXPECT_EQ(hostReports.final(*id).State, "done");
  auto reports = hostReports.of(*id);
  auto times = hostReports.times();
  ASSERT_EQ(reports.size(), 14u);  // after pieces 3, 6, ..., 39, then the end
  Instant last = start;
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].State, "going");
    EXPECT_EQ(reports[i].Done, static_cast<int64_t>(3 * (i + 1) * kPiece));
    EXPECT_GT(times[i] - last, kProgressEvery);
    last = times[i];
  }
  EXPECT_EQ(reports.back().Done, static_cast<int64_t>(40 * kPiece));
  EXPECT_EQ(viewerReports.final(*id).State, "done");
  EXPECT_EQ(viewerReports.of(*id).size(), 2u);  // no reports for data
}

// A receiver whose disk is slower than the link: the sender is held back by
// the receiver's acknowledgements, so nothing waits beyond the window in the
// receiving channel's inbox and no piece is dropped there.
TEST_F(TransferTest, ASlowReceiverHoldsTheSenderBack) {
  makeHost();
  viewer = std::make_unique<Transfer>(*vw_, viewerOpt, viewerReports.hook(), Clock::real());
  std::atomic<size_t> mostWaiting{0};
  bool stalled = false;
  vw_->route([&](std::span<const uint8_t> d) {
    size_t waiting = vw_->inboxForTesting().bytes;
    if (waiting > mostWaiting) mostWaiting = waiting;
    // The disk stalls at the first piece for long enough that a sender
    // without back-pressure would fill the inbox several times over.
    if (!d.empty() && d[0] == 'D' && !stalled) {
      stalled = true;
      std::this_thread::sleep_for(2s);
    }
    viewer->Handle(d);
  });
  const std::string data = randomData(12 << 20, 7);
  auto from = dir_ / "src" / "large.bin";
  spit(from, data);
  auto id = host->SendFile(from);
  ASSERT_TRUE(id);
  Event in = viewerReports.final(*id);
  ASSERT_EQ(in.State, "done") << in.Error;
  EXPECT_EQ(slurp(viewerOpt.Downloads / "large.bin"), data);
  EXPECT_EQ(v_->Channel("files")->inboxForTesting().dropped, 0u);
  EXPECT_LE(mostWaiting.load(), static_cast<size_t>(kWindow) + 2 * (kPiece + 5));
  EXPECT_EQ(hostReports.final(*id).State, "done");
  // Acknowledged: once at the offer, every 256 KiB written, and once stored.
  auto acks = vw_->sent();
  EXPECT_EQ(Wire::count(acks, 'A'), 2 + data.size() / kAckEvery);
  auto last = std::find_if(acks.rbegin(), acks.rend(), [](const Wire::Msg& m) { return m.kind == 'A'; });
  EXPECT_EQ(parseJson(last->body).value(), Json::parse(R"({"done":12582912,"end":true,"id":3})"));
  auto first = std::find_if(acks.begin(), acks.end(), [](const Wire::Msg& m) { return m.kind == 'A'; });
  ASSERT_NE(first, acks.end());
  EXPECT_EQ(parseJson(first->body).value(), Json::parse(R"({"done":0,"id":3})"));
}

// A receiver that never acknowledges (it ignores 'A') is sent to without a
// window once kFirstAck has passed.
TEST_F(TransferTest, AReceiverThatNeverAcknowledgesStillGetsItsFile) {
  FakeClock clock;
  makeHost(clock);
  makeViewer();
  hw_->route([this](std::span<const uint8_t> d) {
    if (!d.empty() && d[0] != 'A') host->Handle(d);
  });
  const std::string data = randomData(3 << 20, 8);
  auto from = dir_ / "src" / "old.bin";
  spit(from, data);
  auto id = host->SendFile(from);
  ASSERT_TRUE(id);
  const size_t window = static_cast<size_t>(kWindow) / kPiece;
  ASSERT_TRUE(eventually([&] { return Wire::count(hw_->sent(), 'D') == window; }));
  // Held at the window until the first acknowledgement is given up on.
  clock.advance(kFirstAck - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Wire::count(hw_->sent(), 'D'), window);
  // The sender counts from when it found the window full, which may be a
  // moment after the last piece was seen going out: tick until it gives up.
  EXPECT_TRUE(eventually(clock, 100ms, [&] {
    auto r = viewerReports.of(*id);
    return !r.empty() && r.back().State != "going";
  }));
  Event in = viewerReports.final(*id);
  ASSERT_EQ(in.State, "done") << in.Error;
  EXPECT_EQ(slurp(viewerOpt.Downloads / "old.bin"), data);
  // Nor does it say when the file is stored: the sender is done once it has
  // waited for that as long.
  EXPECT_TRUE(eventually(clock, 100ms, [&] { return !hostReports.of(*id).empty() && hostReports.of(*id).back().State == "done"; }));
}

// A receiver whose first acknowledgement comes only after kFirstAck (busy
// when the offer came) acknowledges after all: from then on the sender
// keeps to the window again, so a later stall of the receiver's disk drops
// nothing from its inbox.
TEST_F(TransferTest, ALateFirstAcknowledgementBringsTheWindowBack) {
  FakeClock clock;
  makeHost(clock);
  viewer = std::make_unique<Transfer>(*vw_, viewerOpt, viewerReports.hook(), Clock::real());
  // The host's engine gets its messages under `mu`, in order, the held
  // acknowledgements included.
  std::mutex mu;
  bool holdAcks = true;
  std::vector<Bytes> heldAcks;
  hw_->route([&](std::span<const uint8_t> d) {
    std::lock_guard l(mu);
    if (!d.empty() && d[0] == 'A' && holdAcks)
      heldAcks.emplace_back(d.begin(), d.end());
    else
      host->Handle(d);
  });
  const size_t window = static_cast<size_t>(kWindow) / kPiece;
  std::atomic<size_t> pieces{0};
  vw_->route([&](std::span<const uint8_t> d) {
    // Later, the disk stalls for long enough that a sender without a
    // window would fill the inbox several times over.
    if (!d.empty() && d[0] == 'D' && ++pieces == 3 * window) std::this_thread::sleep_for(2s);
    viewer->Handle(d);
  });
  const std::string data = randomData(24 << 20, 9);
  auto from = dir_ / "src" / "late.bin";
  spit(from, data);
  // The sender is held once it is past the window without having heard.
  hw_->holdAt(window + 8);
  auto id = host->SendFile(from);
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] { return Wire::count(hw_->sent(), 'D') == window; }));
  ASSERT_TRUE(eventually(clock, 100ms, [&] { return Wire::count(hw_->sent(), 'D') >= window + 8; }));
  ASSERT_TRUE(hw_->waitHeld());
  // Now the acknowledgements come, late, and the sender goes on.
  {
    std::lock_guard l(mu);
    holdAcks = false;
    ASSERT_FALSE(heldAcks.empty());
    for (auto& a : heldAcks) host->Handle(a);
  }
  hw_->release();
  Event in = viewerReports.final(*id);
  ASSERT_EQ(in.State, "done") << in.Error;
  EXPECT_EQ(v_->Channel("files")->inboxForTesting().dropped, 0u);
  EXPECT_EQ(slurp(viewerOpt.Downloads / "late.bin"), data);
}

TEST_F(TransferTest, ListingsOfTheHostsFolders) {
  viewerOpt.Print = true;
  makeBoth();
  auto roots = viewer->List("");
  ASSERT_TRUE(roots) << roots.error().text();
  EXPECT_EQ(*roots, listFolder("").value());

  auto big = dir_ / "big";
  for (int i = 0; i < 6000; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%c%04d", i % 3 ? 'f' : 'd', i);
    if (i % 3)
      spit(big / n, "");
    else
      std::filesystem::create_directories(big / n);
  }
  auto got = viewer->List(big.string());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 5000u);
  EXPECT_EQ(*got, listFolder(big.string()).value());
  EXPECT_TRUE(got->front().Dir);
  EXPECT_FALSE(got->back().Dir);
  // More than one message can hold: the answer came in several.
  auto answers = vw_->received();
  EXPECT_GE(Wire::count(answers, 'l'), 3u);
  for (auto& m : answers) EXPECT_LT(m.size, peer::kMaxMessage);

  for (std::string bad : {(dir_ / "missing").string(), std::string("not/absolute")}) {
    auto r = viewer->List(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kCantOpen);
  }
  // The viewer's folders are not for browsing.
  auto r = host->List("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNotAllowed);
}

TEST_F(TransferTest, WithoutTheFilesRightNothingIsListedFetchedOrSent) {
  hostOpt.Files = false;
  hostOpt.Print = true;
  viewerOpt.Files = false;
  viewerOpt.Print = true;
  makeBoth();
  auto r = viewer->List("/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNotAllowed);
  spit(dir_ / "a.txt", "a");
  EXPECT_EQ(viewer->SendFile(dir_ / "a.txt").error().text(), kNotAllowed);
  EXPECT_EQ(host->SendFile(dir_ / "a.txt").error().text(), kNotAllowed);
  ASSERT_TRUE(viewer->Get((dir_ / "a.txt").string()));
  // The host ignores the fetch: the next listing answer is the first message back.
  (void)viewer->List("/");
  auto back = vw_->received();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(Wire::count(back, 'O') + Wire::count(back, 'X'), 0u);
}

TEST_F(TransferTest, ListingsTimeOut) {
  FakeClock clock;
  makeViewer(clock);  // the host side has no engine: nothing answers
  std::optional<Result<std::vector<Entry>>> got;
  std::atomic<bool> back{false};
  std::jthread asker([&] {
    got = viewer->List("/");
    back = true;
  });
  ASSERT_TRUE(hw_->awaitReceived('L'));
  clock.advance(kListWait - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(back);
  clock.advance(2ms);
  asker.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), kNoAnswer);

  // A late answer finds nobody waiting and is dropped.
  auto l = hw_->awaitReceived('L');
  auto ask = parseJson(l->body).value();
  hw_->raw('l', Json{{"entries", Json::array()}, {"error", ""}, {"id", ask["id"]}});
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(viewerReports.all().empty());
}

TEST_F(TransferTest, FetchingFromTheHost) {
  makeBoth();
  std::string data = randomData(5 * kPiece + 3);
  spit(dir_ / "host" / "wanted.bin", data);
  ASSERT_TRUE(viewer->Get((dir_ / "host" / "wanted.bin").string()));
  Event e = viewerReports.final();
  ASSERT_EQ(e.State, "done") << e.Error;
  EXPECT_EQ(e.ID % 2, 1u);  // a host id
  EXPECT_EQ(slurp(viewerOpt.Downloads / "wanted.bin"), data);
  EXPECT_EQ(hostReports.final(e.ID).State, "done");

  // What cannot be sent comes back as 'X' with a fresh host id and the
  // name; the viewer reports it as a failed incoming transfer of that name.
  struct Case {
    std::string path, name, error;
  } cases[] = {
      {(dir_ / "host").string(), "host", std::string(kOnlyFiles)},
      {(dir_ / "host" / "missing.bin").string(), "missing.bin", std::string(kNoSuchFile)},
      {(dir_ / "host" / "wanted.bin" / "x").string(), "x", std::string(kNoSuchFile)},
      {"relative.bin", "relative.bin", std::string(kOnlyFiles)},
  };
  size_t reports = viewerReports.all().size();
  for (auto& c : cases) {
    size_t before = Wire::count(vw_->received(), 'X');
    ASSERT_TRUE(viewer->Get(c.path));
    ASSERT_TRUE(eventually([&] { return Wire::count(vw_->received(), 'X') == before + 1; }));
    auto all = vw_->received();
    auto x = std::find_if(all.rbegin(), all.rend(), [](auto& m) { return m.kind == 'X'; });
    auto j = parseJson(x->body).value();
    EXPECT_EQ(j["error"], c.error);
    EXPECT_EQ(j["name"], c.name);
    EXPECT_EQ(j["id"].get<uint32_t>() % 2, 1u);
    Event failed = viewerReports.final(j["id"].get<uint32_t>());
    EXPECT_EQ(failed, (Event{j["id"].get<uint32_t>(), c.name, false, false, 0, 0, "failed", "", c.error}));
  }
  EXPECT_EQ(viewerReports.all().size(), reports + std::size(cases));
  // A refusal nobody asked for is still ignored (it comes before the next
  // offer on the same channel, so it has been handled once that arrived).
  hw_->raw('X', Json{{"error", "no"}, {"id", 99}, {"name", "other.bin"}});
  ASSERT_TRUE(viewer->Get((dir_ / "host" / "wanted.bin").string()));
  ASSERT_TRUE(eventually([&] {
    auto all = viewerReports.all();
    return all.back().Name == "wanted (2).bin" && all.back().State == "done";
  }));
  EXPECT_EQ(viewerReports.all().size(), reports + std::size(cases) + 2);
}

TEST_F(TransferTest, RefusedFilesButPrintJobsStillArrive) {
  hostOpt.Print = true;
  viewerOpt.Print = true;
  viewerOpt.NoIncoming = true;
  makeBoth();
  spit(dir_ / "src" / "photo.jpg", "jpeg");
  auto id = host->SendFile(dir_ / "src" / "photo.jpg");
  ASSERT_TRUE(id);
  Event refused = hostReports.reach(*id, "failed");
  EXPECT_EQ(refused.Error, kNotAllowed);

  std::string pdf = "%PDF-1.7\n" + randomData(70000);
  spit(dir_ / "src" / "report.docx", pdf);
  auto job = host->SendPrintJob(dir_ / "src" / "report.docx");
  ASSERT_TRUE(job);
  Event e = viewerReports.final(*job);
  ASSERT_EQ(e.State, "done") << e.Error;
  EXPECT_TRUE(e.Print);
  EXPECT_EQ(e.Name, "report.pdf");
  EXPECT_EQ(slurp(viewerOpt.PrintDir / "report.pdf"), pdf);
  EXPECT_TRUE(hostReports.final(*job).Print);

  spit(dir_ / "src" / "notes.txt", "plain text");
  auto bad = host->SendPrintJob(dir_ / "src" / "notes.txt");
  ASSERT_TRUE(bad);
  Event notPdf = viewerReports.final(*bad);
  EXPECT_EQ(notPdf.State, "failed");
  EXPECT_EQ(notPdf.Error, kNotPDF);

  EXPECT_EQ(filesBelow(dir_ / "jobs"), (std::set<std::string>{"report.pdf"}));
  EXPECT_FALSE(std::filesystem::exists(viewerOpt.Downloads));
  // Only the host sends print jobs, and folders are not files.
  EXPECT_EQ(viewer->SendPrintJob(dir_ / "src" / "report.docx").error().text(), kNotAllowed);
  EXPECT_EQ(host->SendFile(dir_ / "src").error().text(), kOnlyFiles);
}

TEST_F(TransferTest, PrintJobsNeedTheRightAndAFolder) {
  hostOpt.Print = true;
  viewerOpt.Print = true;
  viewerOpt.PrintDir.clear();
  makeBoth();
  spit(dir_ / "src" / "a.pdf", "%PDF-1.4");
  auto id = host->SendPrintJob(dir_ / "src" / "a.pdf");
  ASSERT_TRUE(id);
  EXPECT_EQ(hostReports.reach(*id, "failed").Error, kNotAllowed);
  hw_->route(nullptr);
  host.reset();
  hostOpt.Print = false;
  makeHost();
  EXPECT_EQ(host->SendPrintJob(dir_ / "src" / "a.pdf").error().text(), kNotAllowed);
}

// A hostile sender offers far more files at once than any sender streams:
// the receiver takes kMaxIncoming, refuses the rest, and takes more once
// some have ended.
TEST_F(TransferTest, OffersBeyondTheBoundAreRefused) {
  makeViewer();
  const uint32_t first = 1001, n = kMaxIncoming + 5;
  for (uint32_t i = 0; i < n; ++i)
    hw_->raw('O', Json{{"id", first + 2 * i}, {"name", "f.bin"}, {"print", false}, {"size", 4}});
  ASSERT_TRUE(eventually([&] { return Wire::count(hw_->received(), 'X') == n - kMaxIncoming; }));
  for (auto& m : hw_->received()) {
    if (m.kind == 'X') {
      EXPECT_EQ(parseJson(m.body).value()["error"], kTooMany);
    }
  }
  EXPECT_EQ(viewerReports.all().size(), kMaxIncoming);  // one "going" each
  EXPECT_EQ(filesBelow(viewerOpt.Downloads).size(), kMaxIncoming);  // their ".part" files

  // One ends, and the next offer is taken.
  hw_->piece(first, "data");
  hw_->raw('E', Json{{"id", first}, {"sha256", sha256Hex("data")}});
  ASSERT_EQ(viewerReports.final(first).State, "done");
  const uint32_t late = first + 2 * n;
  hw_->raw('O', Json{{"id", late}, {"name", "late.bin"}, {"print", false}, {"size", 4}});
  EXPECT_EQ(viewerReports.first(late).State, "going");
  viewer->Close();
  EXPECT_EQ(filesBelow(viewerOpt.Downloads), (std::set<std::string>{"f.bin"}));
}

// A hostile viewer fetches one file far more often than any sender streams:
// the host sends kMaxOutgoing at once and refuses the rest; files its own
// user sends beyond that wait for their turn.
TEST_F(TransferTest, FetchesBeyondTheBoundAreRefused) {
  makeBoth();
  const auto wanted = dir_ / "host" / "wanted.bin";
  spit(wanted, "wanted");
  hw_->holdAt(1);  // every stream stays at its first piece
  const size_t n = kMaxOutgoing + 5;
  for (size_t i = 0; i < n; ++i) vw_->raw('G', Json{{"path", wanted.string()}});
  ASSERT_TRUE(eventually([&] {
    auto sent = hw_->sent();
    return Wire::count(sent, 'O') + Wire::count(sent, 'X') == n;
  }));
  auto sent = hw_->sent();
  EXPECT_EQ(Wire::count(sent, 'O'), kMaxOutgoing);
  for (auto& m : sent)
    if (m.kind == 'X') {
      auto j = parseJson(m.body).value();
      EXPECT_EQ(j["error"], kTooMany);
      EXPECT_EQ(j["name"], "wanted.bin");
    }
  // The host's own user is not refused: those files wait their turn, and
  // one cancelled meanwhile is never offered.
  spit(dir_ / "host" / "mine.bin", "mine");
  spit(dir_ / "host" / "dropped.bin", "dropped");
  auto mine = host->SendFile(dir_ / "host" / "mine.bin");
  auto dropped = host->SendFile(dir_ / "host" / "dropped.bin");
  ASSERT_TRUE(mine && dropped);
  host->Cancel(*dropped);
  EXPECT_EQ(hostReports.final(*dropped).State, "cancelled");
  EXPECT_EQ(Wire::count(hw_->sent(), 'O'), kMaxOutgoing);

  hw_->release();
  Event in = viewerReports.final(*mine);
  EXPECT_EQ(in.State, "done") << in.Error;
  EXPECT_EQ(slurp(viewerOpt.Downloads / "mine.bin"), "mine");
  ASSERT_TRUE(eventually([&] {
    auto all = viewerReports.all();
    return std::count_if(all.begin(), all.end(), [](auto& e) { return e.State == "done"; }) ==
           static_cast<long>(kMaxOutgoing + 1);
  }));
  EXPECT_EQ(filesBelow(viewerOpt.Downloads).size(), kMaxOutgoing + 1);
  EXPECT_FALSE(std::filesystem::exists(viewerOpt.Downloads / "dropped.bin"));
  auto offers = hw_->sent();
  EXPECT_EQ(Wire::count(offers, 'O'), kMaxOutgoing + 1);
}

// What is not a regular file is refused before it is opened: a named pipe
// (whose open a watch would see) and a link to one; a link to a file is sent.
TEST_F(TransferTest, AFetchNeverOpensWhatIsNotAFile) {
  makeBoth();
  const auto folder = dir_ / "host";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("pipe", (folder / "to-pipe").c_str()), 0);
  spit(folder / "real.txt", "real");
  ASSERT_EQ(::symlink("real.txt", (folder / "to-real.txt").c_str()), 0);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (folder / "pipe").c_str(), IN_OPEN), 0);

  for (std::string name : {"pipe", "to-pipe"}) {
    size_t before = Wire::count(vw_->received(), 'X');
    ASSERT_TRUE(viewer->Get((folder / name).string()));
    ASSERT_TRUE(eventually([&] { return Wire::count(vw_->received(), 'X') == before + 1; }));
    auto all = vw_->received();
    auto x = std::find_if(all.rbegin(), all.rend(), [](auto& m) { return m.kind == 'X'; });
    EXPECT_EQ(parseJson(x->body).value()["error"], kOnlyFiles) << name;
  }
  char buf[4096];
  EXPECT_EQ(::read(watch, buf, sizeof buf), -1) << "the pipe was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);

  ASSERT_TRUE(viewer->Get((folder / "to-real.txt").string()));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(viewerOpt.Downloads / "to-real.txt"); }));
  EXPECT_EQ(slurp(viewerOpt.Downloads / "to-real.txt"), "real");
}

// A small file system of its own that fills up.
TEST_F(TransferTest, FullDiskFailsTheFileAndLeavesNothing) {
  auto mnt = dir_ / "small";
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct Unmount {
    std::filesystem::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  viewerOpt.Downloads = mnt;
  makeBoth();

  // A file larger than the free space is refused at its offer: nothing is
  // written, and both sides say why.
  spit(dir_ / "src" / "huge.bin", randomData(3 << 20));
  auto id = host->SendFile(dir_ / "src" / "huge.bin");
  ASSERT_TRUE(id);
  const std::string noRoom = "There is not enough free space for huge.bin in " + mnt.string() + ".";
  Event e = viewerReports.final(*id);
  EXPECT_EQ(e.State, "failed");
  EXPECT_EQ(e.Error, noRoom);
  EXPECT_EQ(e.Size, 3 << 20);
  EXPECT_EQ(hostReports.reach(*id, "failed").Error, noRoom);
  EXPECT_TRUE(filesBelow(mnt).empty());

  // One that fits when offered, but the disk fills up while it arrives.
  spit(dir_ / "src" / "squeezed.bin", randomData(600000));
  hw_->holdAt(2);
  id = host->SendFile(dir_ / "src" / "squeezed.bin");
  ASSERT_TRUE(id);
  ASSERT_TRUE(hw_->waitHeld());
  ASSERT_EQ(viewerReports.first(*id).State, "going");  // accepted
  {
    std::ofstream filler(mnt / "filler", std::ios::binary);
    filler << std::string(1 << 20, 'f');  // as much as fits
  }
  hw_->release();
  e = viewerReports.final(*id);
  EXPECT_EQ(e.State, "failed");
  EXPECT_NE(e.Error.find("No space left on device"), std::string::npos) << e.Error;
  EXPECT_NE(e.Error.find("squeezed.bin"), std::string::npos) << e.Error;
  EXPECT_EQ(hostReports.reach(*id, "failed").Error, e.Error);
  EXPECT_EQ(filesBelow(mnt), (std::set<std::string>{"filler"}));
  std::filesystem::remove(mnt / "filler");

  // The space is free again for the next file.
  spit(dir_ / "src" / "fits.bin", randomData(100000));
  id = host->SendFile(dir_ / "src" / "fits.bin");
  ASSERT_TRUE(id);
  EXPECT_EQ(viewerReports.final(*id).State, "done");
  EXPECT_EQ(filesBelow(mnt), (std::set<std::string>{"fits.bin"}));
  vw_->route(nullptr);
  viewer.reset();
}

}  // namespace
}  // namespace tazu::files
