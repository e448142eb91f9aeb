#include "peer/webrtc/conn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "api/candidate.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "base/task.h"
#include "base/text.h"
#include "peer/webrtc/factory.h"

namespace tazu::peer::wrtc {

namespace {

// How long a call into the library may take before we give up on it. The
// library answers in milliseconds; this only keeps a wedged stack from
// holding the link task for ever.
constexpr auto kCallLimit = std::chrono::seconds(30);

std::string rtcError(const std::string& what, const webrtc::RTCError& e) {
  return "peer: " + what + ": " + e.message();
}

// The result of one asynchronous library call, waited for by the caller.
// Shared with the library's observer object, which may outlive the wait.
template <class T>
class Slot {
 public:
  // The first result wins. A later one is discarded, so it cannot replace a value the waiter is
  // already moving out.
  void set(Result<T> v) {
    {
      std::lock_guard g(mu_);
      if (value_) return;
      value_.emplace(std::move(v));
    }
    cv_.notify_all();
  }
  // Good for one call only: the result is moved out, but value_ stays engaged, so a second wait
  // would return a moved-from result. It blocks the calling thread, so it must not run on the
  // signalling thread that delivers the answer.
  Result<T> wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The predicate is tested even when stop was already requested, so a result that has arrived
    // is returned in preference to a cancellation.
    if (!cv_.wait_until(lock, stop, std::chrono::steady_clock::now() + kCallLimit,
                        [this] { return value_.has_value(); })) {
      // A false return means either stop or timeout, and only the token tells which.
      if (stop.stop_requested()) return fail(kCanceled);
      return fail(Error("peer: the WebRTC stack did not answer"));
    }
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result<T>> value_;
};

using DescSlot = Slot<std::unique_ptr<webrtc::SessionDescriptionInterface>>;
using DoneSlot = Slot<bool>;

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(std::shared_ptr<DescSlot> slot) : slot_(std::move(slot)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The library hands over ownership as a raw pointer. Wrapping it at once means the description
    // is freed even if nobody is waiting any more.
    slot_->set(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError error) override {
    slot_->set(fail(Error(rtcError("could not make the description", error))));
  }

 private:
  std::shared_ptr<DescSlot> slot_;
};

// The bool in DoneSlot is only ever true; failure travels as the error side of the Result.
class LocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalObserver(std::shared_ptr<DoneSlot> slot) : slot_(std::move(slot)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok())
      slot_->set(true);
    else
      slot_->set(fail(Error(rtcError("could not apply the local description", error))));
  }

 private:
  std::shared_ptr<DoneSlot> slot_;
};

class RemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteObserver(std::shared_ptr<DoneSlot> slot) : slot_(std::move(slot)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok())
      slot_->set(true);
    else
      slot_->set(fail(Error(rtcError("could not apply the remote description", error))));
  }

 private:
  std::shared_ptr<DoneSlot> slot_;
};

using StatsSlot = Slot<rtc::scoped_refptr<const webrtc::RTCStatsReport>>;

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsObserver(std::shared_ptr<StatsSlot> slot) : slot_(std::move(slot)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // Storing the report takes a reference to it, so the waiter can read it after this callback
    // has returned.
    slot_->set(report);
  }

 private:
  std::shared_ptr<StatsSlot> slot_;
};

// One data channel: sends through the library, delivers on its own thread.
class RtcChannel final : public peer::Channel, public webrtc::DataChannelObserver {
 public:
  RtcChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc, std::string label,
             size_t index, ConnEvents& events)
      : dc_(std::move(dc)),
        label_(std::move(label)),
        index_(index),
        events_(events),
        inbox_(std::make_shared<Queued>()),
        thread_([inbox = inbox_](std::stop_token st) { deliver(st, *inbox); }) {}

  ~RtcChannel() override {
    // Both steps do nothing when repeated, which lets the connection's destructor run them earlier
    // for all channels. Messages that arrive between the two still find a live inbox.
    stopDelivery();
    detach();
  }

  // Stops the delivery thread; a hook that is running finishes first, unless
  // it is the caller (a hook dropping the last reference to its link).
  void stopDelivery() {
    thread_.request_stop();
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so in that case it is handed to reap. Either way thread_ is no
    // longer joinable and a second call returns early.
    if (thread_.get_id() == std::this_thread::get_id())
      reap(std::move(thread_));
    else
      thread_.join();
  }

  void attach() { dc_->RegisterObserver(this); }
  // Ends the library's calls into this object and drops the channel.
  void detach() {
    if (!dc_) return;
    // Unregistering comes before the reference is dropped, since the library holds a plain pointer
    // to this object. Afterwards dc_ is null and methods such as send and bufferedAmount would
    // dereference it, so detach belongs to teardown only.
    dc_->UnregisterObserver();
    dc_ = nullptr;
  }

  const std::string& label() const override { return label_; }

  bool isOpen() const override {
    return !stopped_ && dc_->state() == webrtc::DataChannelInterface::kOpen;
  }

  void stopSending() {
    stopped_ = true;
    drained();
  }

  Status send(std::span<const uint8_t> data, bool binary) override {
    if (stopped_) return fail(Error("peer: channel \"" + label_ + "\" is closed"));
    if (data.size() > kMaxMessage)
      return fail(Error("peer: a message of " + std::to_string(data.size()) +
                        " bytes is larger than the " + std::to_string(kMaxMessage) + " bytes \"" +
                        label_ + "\" carries"));
    // The bytes are copied here, so the caller's span only has to stay valid during the call.
    webrtc::DataBuffer buf(rtc::CopyOnWriteBuffer(data.data(), data.size()), binary);
    if (dc_->Send(buf)) return ok();
    // Send reports failure as a plain false. The state read afterwards picks the message: not
    // open, or else a full queue.
    if (dc_->state() != webrtc::DataChannelInterface::kOpen)
      return fail(Error("peer: channel \"" + label_ + "\" is not open"));
    return fail(Error("peer: channel \"" + label_ + "\" has too much data queued"));
  }

  uint64_t bufferedAmount() const override { return dc_->buffered_amount(); }

  bool waitBuffered(uint64_t atMost, Instant deadline, std::stop_token stop, Clock& clock) override {
    // The library is never called under drain_->mu: its callback takes that
    // lock on the library's thread, which a call here may wait for.
    for (;;) {
      uint64_t seen = 0;
      {
        std::lock_guard g(drain_->mu);
        seen = drain_->changes;
      }
      if (bufferedAmount() <= atMost) return true;
      if (!isOpen()) return false;
      std::unique_lock lock(drain_->mu);
      if (!clock.waitUntil(drain_->cv, lock, deadline, stop, [&] { return drain_->changes != seen; })) {
        lock.unlock();
        return bufferedAmount() <= atMost;
      }
    }
  }

  // Can succeed only once per channel, which is what lets the delivery thread call the hook
  // without holding the lock. Messages that came before the hook was set were counted as dropped,
  // not kept, so set it before the peer starts sending.
  Status onMessage(Hook hook) override {
    if (!hook) return fail(Error("peer: empty message hook"));
    {
      std::lock_guard g(inbox_->mu);
      if (inbox_->hook)
        return fail(Error("peer: channel \"" + label_ + "\" already has a message hook"));
      inbox_->hook = std::move(hook);
    }
    inbox_->cv.notify_all();
    return ok();
  }

  // Library signalling thread.
  void OnStateChange() override {
    if (dc_->state() == webrtc::DataChannelInterface::kOpen && !opened_.exchange(true))
      events_.onChannelOpen(index_);
    drained();  // a closed channel ends waitBuffered
  }

  // Library thread: the transport took data.
  void OnBufferedAmountChange(uint64_t) override { drained(); }

  // Library signalling thread: hand over and return. Without a hook, or
  // without room, the message is dropped (peer/channel.h).
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    {
      std::lock_guard g(inbox_->mu);
      const size_t size = buffer.data.size();
      // Comparing with the room left avoids overflow in a sum, and the subtraction cannot wrap
      // because bytes never exceeds kInboxBytes. With a limit of 100 and 70 held, a message of 30
      // fits and one of 31 is dropped.
      if (!inbox_->hook || inbox_->items.size() >= kInboxMessages ||
          size > kInboxBytes - inbox_->bytes) {
        ++inbox_->dropped;
        return;
      }
      inbox_->items.push_back({buffer.data, buffer.binary});
      inbox_->bytes += size;
    }
    inbox_->cv.notify_all();
  }

  void closeForTesting() override { dc_->Close(); }

  Inbox inboxForTesting() const override {
    std::lock_guard g(inbox_->mu);
    return {inbox_->items.size(), inbox_->bytes, inbox_->dropped};
  }

 private:
  struct Item {
    rtc::CopyOnWriteBuffer data;  // shares the library's buffer, no copy
    bool binary;
  };
  // Shared with the delivery thread, which may outlive the channel by the
  // hook that destroyed it.
  struct Queued {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Item> items;  // at most kInboxMessages
    size_t bytes = 0;        // of `items`, at most kInboxBytes
    uint64_t dropped = 0;    // messages that found no hook or no room
    Hook hook;               // set once, then only read
  };

  static void deliver(std::stop_token stop, Queued& in) {
    std::unique_lock lock(in.mu);
    for (;;) {
      // Sleeps until there is both a hook and a message. After a stop request the wait no longer
      // blocks but still returns the predicate, so messages already queued are handed over first:
      // with three left, the hook runs three more times before the loop ends.
      if (!in.cv.wait(lock, stop, [&in] { return in.hook && !in.items.empty(); })) return;
      Item item = std::move(in.items.front());
      in.items.pop_front();
      // Room is given back when the message is taken, so the one the hook is working on does not
      // count against the limits.
      in.bytes -= item.data.size();
      // The hook runs unlocked, so a slow one never holds up the signalling thread in OnMessage.
      lock.unlock();
      in.hook(std::span<const uint8_t>(item.data.cdata(), item.data.size()), item.binary);
      lock.lock();
    }
  }

  // Wakes waitBuffered: the amount may have dropped or the channel closed.
  void drained() {
    {
      std::lock_guard g(drain_->mu);
      ++drain_->changes;
    }
    drain_->cv.notify_all();
  }

  // What waitBuffered waits on: a count of the library's buffered-amount
  // and state callbacks.
  struct Drain {
    std::mutex mu;
    std::condition_variable_any cv;
    uint64_t changes = 0;  // guarded by mu
  };

  rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  const std::string label_;
  const size_t index_;
  ConnEvents& events_;
  std::atomic<bool> opened_{false};   // the open event was passed on
  std::atomic<bool> stopped_{false};  // the link ended: nothing more goes out
  std::shared_ptr<Queued> inbox_;
  const std::unique_ptr<Drain> drain_ = std::make_unique<Drain>();
  std::jthread thread_;  // last: starts once the rest exists
};

class RtcConn final : public Conn, public webrtc::PeerConnectionObserver {
 public:
  RtcConn(std::shared_ptr<Factory> factory, ConnEvents& events)
      : factory_(std::move(factory)), events_(events) {}

  // Separate from the constructor because it can fail. A failure may leave some channels made; the
  // destructor copes with that, and with a null pc_.
  Status init(const ConnConfig& config, std::span<const ChannelEntry> channels) {
    auto pc = factory_->createPeerConnection(linkConfiguration(config.ice, config.timeouts), this,
                                             config.loopback);
    if (!pc) return fail(pc.error());
    pc_ = std::move(*pc);

    for (size_t i = 0; i < channels.size(); ++i) {
      webrtc::DataChannelInit init;
      // Negotiated channels are not announced to the other side; both ends open the same id
      // themselves. The id is the position in the list, so entry 2 gets id 2, and both peers must
      // pass the same entries in the same order.
      init.negotiated = true;
      init.id = static_cast<int>(i);
      if (channels[i].lossy) {
        // A lost message is not sent again, and later ones do not wait for it.
        init.ordered = false;
        init.maxRetransmits = 0;
      }
      std::string label(channels[i].label);
      auto dc = pc_->CreateDataChannelOrError(label, &init);
      if (!dc.ok())
        return fail(Error(rtcError("could not make channel \"" + label + "\"", dc.error())));
      auto ch = std::make_unique<RtcChannel>(dc.MoveValue(), label, i, events_);
      ch->attach();
      channels_.push_back(std::move(ch));
    }
    return ok();
  }

  ~RtcConn() override {
    // Hooks finish before anything they might use goes away.
    for (auto& ch : channels_) ch->stopDelivery();
    // Closed only after the hooks have finished, because a running hook may still be using a
    // channel.
    close();
    for (auto& ch : channels_) ch->detach();
    // The connection is released before the factory that made it.
    pc_ = nullptr;
    factory_.reset();
    // The channel objects (observers) go last, with the members.
  }

  // Creates the offer, applies it locally and returns its text. Each of the two waits has its own
  // limit, so the call can take up to 60 seconds. With restart set, the offer asks for a fresh ICE
  // negotiation.
  Result<std::string> makeOffer(bool restart, std::stop_token stop) override {
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
    opts.ice_restart = restart;
    auto slot = std::make_shared<DescSlot>();
    pc_->CreateOffer(rtc::make_ref_counted<CreateObserver>(slot).get(), opts);
    return applyLocal(slot->wait(stop), stop);
  }

  // Needs the remote offer applied first through setRemote, otherwise the library has nothing to
  // answer.
  Result<std::string> makeAnswer(std::stop_token stop) override {
    auto slot = std::make_shared<DescSlot>();
    pc_->CreateAnswer(rtc::make_ref_counted<CreateObserver>(slot).get(),
                      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    return applyLocal(slot->wait(stop), stop);
  }

  Status setRemote(bool offer, const std::string& sdp, std::stop_token stop) override {
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(
        offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, sdp, &err);
    // A parse error is reported here, before the connection is touched.
    if (!desc) return fail(Error("peer: malformed description: " + err.description));
    auto slot = std::make_shared<DoneSlot>();
    pc_->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<RemoteObserver>(slot));
    auto r = slot->wait(stop);
    if (!r) return fail(r.error());
    return ok();
  }

  Status addCandidate(const Json& c) override {
    auto read = readCandidate(c);
    if (!read) return fail(read.error());
    webrtc::SdpParseError err;
    std::unique_ptr<webrtc::IceCandidateInterface> cand(
        webrtc::CreateIceCandidate(read->mid, read->index, read->line, &err));
    if (!cand) return fail(Error("peer: malformed candidate: " + err.description));
    const auto& host = cand->candidate().address().hostname();
    if (host.size() >= 6 && lowerAscii(std::string_view(host).substr(host.size() - 6)) == ".local")
      return fail(Error("peer: mDNS candidates are not used"));
    pc_->AddIceCandidate(std::move(cand), [](webrtc::RTCError) {});
    return ok();
  }

  Status setIceServers(const std::vector<ICEServer>& servers) override {
    // Starting from the current configuration changes the servers alone; the library refuses
    // changes to some other settings on a live connection. New servers count from the next
    // gathering, such as the one after makeOffer with restart.
    auto c = pc_->GetConfiguration();
    c.servers = iceServers(servers);
    auto err = pc_->SetConfiguration(c);
    if (!err.ok()) return fail(Error(rtcError("could not use the new ICE servers", err)));
    return ok();
  }

  // Has no error result: a timeout, a cancellation or no suitable pair gives a default Path.
  Path path(std::stop_token stop) override {
    auto slot = std::make_shared<StatsSlot>();
    pc_->GetStats(rtc::make_ref_counted<StatsObserver>(slot).get());
    auto report = slot->wait(stop);
    Path p;
    if (!report || !*report) return p;
    auto isRelay = [&](const webrtc::RTCStatsMember<std::string>& id) {
      if (!id.is_defined()) return false;
      const webrtc::RTCStats* s = (*report)->Get(*id);
      if (!s) return false;
      std::string_view type = s->type();
      // Get returns the base type, so the type name is checked before the cast below.
      if (type != webrtc::RTCLocalIceCandidateStats::kType &&
          type != webrtc::RTCRemoteIceCandidateStats::kType)
        return false;
      const auto& cand = static_cast<const webrtc::RTCIceCandidateStats&>(*s);
      return cand.candidate_type.is_defined() && *cand.candidate_type == "relay";
    };
    for (const auto* pair : (*report)->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      // Only a nominated pair whose checks succeeded counts as the path in use. There is no break:
      // with several such pairs the last one sets RTT, while Relayed stays true once any of them
      // is relayed.
      if (!pair->nominated.is_defined() || !*pair->nominated) continue;
      if (!pair->state.is_defined() || *pair->state != "succeeded") continue;
      // The library gives seconds as a double, so 0.25 becomes 250 milliseconds, cut to the
      // resolution of Duration. A missing value gives zero.
      p.RTT = pair->current_round_trip_time.is_defined()
                  ? std::chrono::duration_cast<Duration>(
                        std::chrono::duration<double>(*pair->current_round_trip_time))
                  : Duration{};
      if (isRelay(pair->local_candidate_id) || isRelay(pair->remote_candidate_id)) p.Relayed = true;
    }
    return p;
  }

  // The channel stays owned by this object, so the pointer is valid only as long as the
  // connection. Null means no such label. No lock is needed because channels_ does not change
  // after init.
  peer::Channel* channel(std::string_view label) const override {
    for (const auto& ch : channels_)
      if (ch->label() == label) return ch.get();
    return nullptr;
  }

  void stopSending() override {
    for (auto& ch : channels_) ch->stopSending();
  }

  void close() override {
    // pc_ is null if init failed to create the connection, and the destructor still comes through
    // here.
    if (pc_) pc_->Close();
  }

  // PeerConnectionObserver, on the library's signalling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {
    // Channels are agreed in advance; one announced in-band is not used.
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // Produces the keys addCandidate reads on the other side, plus usernameFragment, which it does
  // not read. The values are copied out because the candidate belongs to the library.
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string line;
    if (!candidate->ToString(&line)) return;
    Json c = Json::object();
    c["candidate"] = line;
    c["sdpMid"] = candidate->sdp_mid();
    c["sdpMLineIndex"] = candidate->sdp_mline_index();
    c["usernameFragment"] = candidate->candidate().username();
    events_.onLocalCandidate(std::move(c));
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    ConnState state = ConnState::New;
    switch (s) {
      case S::kNew: state = ConnState::New; break;
      case S::kConnecting: state = ConnState::Connecting; break;
      case S::kConnected: state = ConnState::Connected; break;
      case S::kDisconnected: state = ConnState::Disconnected; break;
      case S::kFailed: state = ConnState::Failed; break;
      case S::kClosed: state = ConnState::Closed; break;
    }
    // Runs on the signalling thread, so a handler must not call makeOffer or another waiting
    // method from here; the answer could not arrive.
    events_.onState(state);
  }

 private:
  // Shared second half of makeOffer and makeAnswer. An error from the first half passes straight
  // through.
  Result<std::string> applyLocal(Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> made,
                                 std::stop_token stop) {
    if (!made) return fail(made.error());
    std::string sdp;
    // The text is taken first, because the description is moved into the library below.
    if (!(*made)->ToString(&sdp)) return fail(Error("peer: could not write the description"));
    auto slot = std::make_shared<DoneSlot>();
    // Applying the description starts candidate gathering; what it finds is reported through
    // onLocalCandidate, not in the text returned here.
    pc_->SetLocalDescription(std::move(*made), rtc::make_ref_counted<LocalObserver>(slot));
    if (auto r = slot->wait(stop); !r) return fail(r.error());
    return sdp;
  }

  std::shared_ptr<Factory> factory_;
  ConnEvents& events_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  // Filled in the order given to init, so the position equals the channel id and the index passed
  // to onChannelOpen.
  std::vector<std::unique_ptr<RtcChannel>> channels_;
};

}  // namespace

Result<std::unique_ptr<Conn>> Conn::create(const ConnConfig& config,
                                           std::span<const ChannelEntry> channels,
                                           ConnEvents& events) {
  auto factory = Factory::get();
  if (!factory) return fail(factory.error());
  auto conn = std::make_unique<RtcConn>(std::move(*factory), events);
  // On failure conn goes out of scope, and its destructor takes down whatever init had made.
  if (auto st = conn->init(config, channels); !st) return fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tazu::peer::wrtc
