// link_bench: what the link costs over the library's own peer connections.
//
// Two links in this process (signalling handed across directly) against a
// bare pair of the library's PeerConnections made by the same factory with
// the same configuration and the same pre-negotiated channels, measured in
// alternating rounds of one run:
//
//  - throughput: one reliable ordered channel, 16 KiB messages, the sender
//    pausing (polling every 5 ms) while more than 1 MiB is buffered; the
//    time runs until the receiver's hook has seen every byte;
//  - round trip: a 16-byte message echoed by the other side's hook.
//
// Prints both figures per side and the ratios (link / bare).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "base/sync.h"
#include "peer/link.h"
#include "peer/webrtc/factory.h"

namespace tazu::peer {
namespace {

using Clock_ = std::chrono::steady_clock;
constexpr size_t kChunk = 16 * 1024;
constexpr uint64_t kHighWater = 1 << 20;
// A whole number of chunks: 48 MiB is 50331648 bytes, or 3072 messages of 16384. A total that
// isn't a multiple would still finish, since both the send loop and the receiver's check accept
// going past it.
constexpr size_t kTotal = size_t{48} << 20;
constexpr int kRoundTrips = 2000;

// The two ends of one reliable channel, whatever carries them.
struct Pipe {
  // The functions point into the pair that made them, so a Pipe must not be used after its pair is
  // gone.
  std::function<bool(const std::vector<uint8_t>&)> send;    // sender side
  std::function<uint64_t()> buffered;                       // sender side
  // Passing nullptr removes the hook; Hooks tests for an empty function before it calls one.
  std::function<void(std::function<void(size_t)>)> onRecv;  // receiver side: hook(size)
  std::function<void(std::function<void()>)> onEcho;         // sender side: hook()
};

double throughput(Pipe& p) {
  // Shared with the hook, which may still run once the wait below is over.
  struct Count {
    std::atomic<size_t> got{0};
    Event all;
  };
  auto count = std::make_shared<Count>();
  p.onRecv([count](size_t n) {
    // fetch_add returns the count before this message, so n is added again to get the new total:
    // at the last chunk 50315264 + 16384 reaches 50331648 and the event fires.
    if (count->got.fetch_add(n) + n >= kTotal) count->all.set();
  });
  std::vector<uint8_t> msg(kChunk, 0x5a);
  auto t0 = Clock_::now();
  for (size_t sent = 0; sent < kTotal;) {
    // The test comes before the send, so the buffer may pass the mark by one message: at exactly
    // 1048576 bytes another chunk still goes out, making 1064960.
    if (p.buffered() > kHighWater) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (!p.send(msg)) {
      std::fprintf(stderr, "send failed\n");
      std::exit(1);
    }
    sent += msg.size();
  }
  count->all.wait();
  double s = std::chrono::duration<double>(Clock_::now() - t0).count();
  p.onRecv(nullptr);
  // Megabytes here are decimal: 50331648 bytes in 0.5 s give about 100.7 MB/s.
  return kTotal / s / 1e6;
}

// Median and 99th percentile of the round trip, in microseconds.
std::pair<double, double> roundTrip(Pipe& p) {
  std::mutex mu;
  std::condition_variable cv;
  int echoes = 0;
  // The hook uses this function's locals by reference. That holds only because it is removed
  // below, before they go out of scope, and because both pairs swap hooks under the mutex that a
  // running hook holds.
  p.onEcho([&] {
    std::lock_guard g(mu);
    ++echoes;
    cv.notify_all();
  });
  std::vector<uint8_t> msg(16, 1);
  std::vector<double> us;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto t0 = Clock_::now();
    p.send(msg);
    std::unique_lock l(mu);
    // One message is in flight at a time, so the echo count must equal the number sent so far. The
    // count is kept under the mutex, so an echo that arrives before the wait begins is still seen.
    cv.wait(l, [&] { return echoes == i + 1; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - t0).count());
  }
  p.onEcho(nullptr);
  std::sort(us.begin(), us.end());
  // With 2000 sorted samples these are indexes 1000 and 1980, which leaves 19 samples above the
  // second figure.
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Hooks that can be swapped while messages flow.
struct Hooks {
  // Held while a hook runs, so once a swap returns the old hook is neither running nor able to
  // start. A hook must not swap hooks itself, or it would deadlock on this mutex.
  std::mutex mu;
  std::function<void(size_t)> recv;
  std::function<void()> echo;
  void onRecv(size_t n) {
    std::lock_guard g(mu);
    if (recv) recv(n);
  }
  void onEcho() {
    std::lock_guard g(mu);
    if (echo) echo();
  }
};

// ---- Two links, signalling handed across directly.

class Handover final : public Sender {
 public:
  Status Send(const Msg& m) override {
    // The lock stays held across Signal, which keeps messages in the order they were sent; Signal
    // never waits, so this can't stall the sending link.
    std::lock_guard g(mu_);
    if (to_)
      to_->Signal(m);
    else
      early_.push_back(m);
    return ok();
  }
  void connect(Link& to) {
    std::lock_guard g(mu_);
    to_ = &to;
    // Replayed under the lock, so a message sent meanwhile can't overtake the early ones. The
    // viewer's offer takes this path, as it is sent before the host's link exists.
    for (auto& m : early_) to.Signal(m);
    early_.clear();
  }

 private:
  std::mutex mu_;
  Link* to_ = nullptr;
  std::deque<Msg> early_;
};

struct LinkPair {
  Key kv = Key::generate(), kh = Key::generate();
  // Declared before the links and so destroyed after them, because a link keeps only a reference
  // to its Sender.
  Handover toHost, toViewer;
  std::shared_ptr<Link> v, h;
  Hooks hooks;

  LinkPair() {
    Msg sv;
    sv.T = "start";
    sv.SID = "bench";
    sv.Role = "viewer";
    // Each side is told the other's public key, the one it checks the signed descriptions against;
    // swapping the two would make verification fail.
    sv.PeerPub = kh.Pub();
    Msg sh = sv;
    sh.Role = "host";
    sh.PeerPub = kv.Pub();
    v = Link::Open(toHost, kv, kSessionChannels, true, sv).value();
    h = Link::Open(toViewer, kh, kSessionChannels, true, sh).value();
    // An answer the host produces before the next line runs waits in toViewer until the viewer is
    // connected.
    toHost.connect(*h);
    toViewer.connect(*v);
    if (!v->Wait({}, Clock_::now() + std::chrono::seconds(30)) ||
        !h->Wait({}, Clock_::now() + std::chrono::seconds(30))) {
      std::fprintf(stderr, "links did not come up\n");
      std::exit(1);
    }
    auto* in = h->Channel("files");
    (void)in->onMessage([this, in](std::span<const uint8_t> d, bool) {
      hooks.onRecv(d.size());
      // Only round-trip messages are echoed. The 16384-byte chunks of the throughput run get no
      // reply, so they cause no return traffic.
      if (d.size() == 16) (void)in->send(d, true);
    });
    (void)v->Channel("files")->onMessage([this](std::span<const uint8_t>, bool) { hooks.onEcho(); });
  }
  ~LinkPair() {
    // This hands "end" straight to the host's link, which ends at once; the host's own Close then
    // normally finds nothing left to do.
    v->Close("user");
    h->Close("user");
  }

  Pipe pipe() {
    auto* out = v->Channel("files");
    return {[out](const std::vector<uint8_t>& m) { return bool(out->send(m, true)); },
            [out] { return out->bufferedAmount(); },
            [this](std::function<void(size_t)> f) {
              std::lock_guard g(hooks.mu);
              hooks.recv = std::move(f);
            },
            [this](std::function<void()> f) {
              std::lock_guard g(hooks.mu);
              hooks.echo = std::move(f);
            }};
  }
};

// ---- Two bare PeerConnections of the same factory and configuration.

template <class T>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  // Kept until get collects it, so set may come first. Get moves the value out without clearing
  // it, so each Waiter serves one result.
  std::optional<T> v;
  void set(T x) {
    std::lock_guard g(mu);
    v = std::move(x);
    cv.notify_all();
  }
  T get() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return v.has_value(); });
    return std::move(*v);
  }
};

class CreateObs : public webrtc::CreateSessionDescriptionObserver {
 public:
  Waiter<webrtc::SessionDescriptionInterface*> w;
  // The library passes ownership of the raw pointer here; describe puts it into a unique_ptr.
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override { w.set(d); }
  void OnFailure(webrtc::RTCError) override { w.set(nullptr); }
};
class SetObs : public webrtc::SetLocalDescriptionObserverInterface,
               public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  Waiter<bool> w;
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { w.set(e.ok()); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { w.set(e.ok()); }
};

struct BarePeer : webrtc::PeerConnectionObserver, webrtc::DataChannelObserver {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> channels;
  std::mutex mu;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> candidates;
  std::atomic<int> open{0};
  std::function<void(const webrtc::DataBuffer&)> message;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    std::string s;
    c->ToString(&s);
    std::lock_guard g(mu);
    // The candidate belongs to the library and is valid only during this callback, so a copy is
    // made through its text form.
    candidates.emplace_back(webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), s, nullptr));
  }
  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& b) override {
    if (message) message(b);
  }
};

struct BarePair {
  std::shared_ptr<wrtc::Factory> factory = wrtc::Factory::get().value();
  BarePeer a, b;
  Hooks hooks;

  // Carries one description across, blocking on every step, so it must not run on the library's
  // signalling thread, which delivers the results. The offer has to be applied on both sides
  // before the answer is created.
  static void describe(BarePeer& from, BarePeer& to, bool offer) {
    auto c = rtc::make_ref_counted<CreateObs>();
    if (offer)
      from.pc->CreateOffer(c.get(), {});
    else
      from.pc->CreateAnswer(c.get(), {});
    std::unique_ptr<webrtc::SessionDescriptionInterface> desc(c->w.get());
    // Taken before the description is moved into SetLocalDescription. Gathering starts only with
    // that call, so this text holds no candidates and they are exchanged separately.
    std::string sdp;
    desc->ToString(&sdp);
    auto l = rtc::make_ref_counted<SetObs>();
    from.pc->SetLocalDescription(std::move(desc), l);
    l->w.get();
    auto r = rtc::make_ref_counted<SetObs>();
    to.pc->SetRemoteDescription(
        webrtc::CreateSessionDescription(offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, sdp),
        r);
    r->w.get();
  }

  BarePair() {
    auto config = wrtc::linkConfiguration({}, IceTimeouts{});
    for (BarePeer* p : {&a, &b}) {
      p->pc = factory->createPeerConnection(config, p, true).value();
      for (size_t i = 0; i < kSessionChannels.size(); ++i) {
        webrtc::DataChannelInit init;
        // Negotiated channels are paired by id alone, so both peers must create the same table in
        // the same order, and OnDataChannel has nothing to do.
        init.negotiated = true;
        init.id = static_cast<int>(i);
        if (kSessionChannels[i].lossy) {
          init.ordered = false;
          init.maxRetransmits = 0;
        }
        p->channels.push_back(
            p->pc->CreateDataChannelOrError(std::string(kSessionChannels[i].label), &init).MoveValue());
      }
      // Messages of "files" only; the others stay quiet.
      p->channels[4]->RegisterObserver(p);
    }
    describe(a, b, true);
    describe(b, a, false);
    // Time for gathering; the loop below passes on what has been collected by then. It comes after
    // both descriptions because a candidate can only be added once a remote description is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      std::lock_guard g(from->mu);
      for (auto& c : from->candidates) to->pc->AddIceCandidate(c.get());
    }
    while (a.channels[4]->state() != webrtc::DataChannelInterface::kOpen ||
           b.channels[4]->state() != webrtc::DataChannelInterface::kOpen)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Set once both "files" channels are open and before the first send, so no benchmark message
    // finds it empty.
    b.message = [this](const webrtc::DataBuffer& m) {
      hooks.onRecv(m.size());
      if (m.size() == 16) b.channels[4]->Send(m);
    };
    a.message = [this](const webrtc::DataBuffer&) { hooks.onEcho(); };
  }
  ~BarePair() {
    // The peers are observers the library knows by raw pointer, so connections are closed,
    // observers unregistered and references dropped here, while both peers still exist.
    a.pc->Close();
    b.pc->Close();
    for (BarePeer* p : {&a, &b}) {
      p->channels[4]->UnregisterObserver();
      p->channels.clear();
      p->pc = nullptr;
    }
  }

  Pipe pipe() {
    auto out = a.channels[4];
    return {[out](const std::vector<uint8_t>& m) {
              return out->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(m.data(), m.size()), true));
            },
            [out] { return out->buffered_amount(); },
            [this](std::function<void(size_t)> f) {
              std::lock_guard g(hooks.mu);
              hooks.recv = std::move(f);
            },
            [this](std::function<void()> f) {
              std::lock_guard g(hooks.mu);
              hooks.echo = std::move(f);
            }};
  }
};

// Runs the measurement in a network namespace of its own with only "lo",
// so that nothing leaves the machine (needs root; otherwise stays put).
void isolate() {
  // Affects the calling thread and the threads it creates later, so it must run before the first
  // factory starts the library's threads.
  if (::unshare(CLONE_NEWNET) != 0) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
    // A new namespace starts with "lo" down. The flags are read first so that setting IFF_UP keeps
    // the others.
    req.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &req);
  }
  ::close(fd);
}

// Takes a copy, so the caller's round order survives the sort; for three rounds it returns index
// 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace tazu::peer

int main() {
  using namespace tazu::peer;
  isolate();
  std::vector<double> bareMB, linkMB, bareRT, linkRT, bareP99, linkP99;
  for (int round = 0; round < 3; ++round) {
    {
      // Each pair lives in its own block, so it is torn down before the other is built and the two
      // never compete for the processor.
      BarePair bare;
      Pipe p = bare.pipe();
      bareMB.push_back(throughput(p));
      auto [med, p99] = roundTrip(p);
      bareRT.push_back(med);
      bareP99.push_back(p99);
    }
    {
      LinkPair link;
      Pipe p = link.pipe();
      linkMB.push_back(throughput(p));
      auto [med, p99] = roundTrip(p);
      linkRT.push_back(med);
      linkP99.push_back(p99);
    }
    std::printf("round %d: throughput bare %.1f MB/s, link %.1f MB/s; round trip bare %.0f us, link %.0f us\n",
                round + 1, bareMB.back(), linkMB.back(), bareRT.back(), linkRT.back());
  }
  double bt = median(bareMB), lt = median(linkMB);
  double br = median(bareRT), lr = median(linkRT);
  std::printf("throughput (16 KiB messages, 1 MiB high-water), median of 3: bare %.1f MB/s, link %.1f MB/s, ratio %.2f (target >= 0.90)\n",
              bt, lt, lt / bt);
  // This ratio is inverted against the throughput one, so that in both 1 means equal and higher
  // favours the link: bare 100 us against link 125 us prints 0.80.
  std::printf("round trip (16 bytes), median: bare %.0f us (p99 %.0f), link %.0f us (p99 %.0f), ratio bare/link %.2f\n",
              br, median(bareP99), lr, median(linkP99), br / lr);
  return 0;
}
