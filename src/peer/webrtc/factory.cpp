/*
 * Builds the WebRTC factory on demand, with the three threads it runs on, and makes peer
 * connections from it. Factory::get hands out shared ownership and remembers the factory only
 * weakly, so a call made after the last holder has gone starts a new one. linkConfiguration and
 * iceServers are plain conversions from the link's types to the library's and touch no shared
 * state.
 */
#include "peer/webrtc/factory.h"

#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/ssl_adapter.h"

namespace tazu::peer::wrtc {

namespace {
std::mutex gMu;
// Guarded by gMu. Weak, so that this global does not itself keep the threads running.
std::weak_ptr<Factory> gFactory;

// Drops any fraction of a millisecond: 1500 microseconds become 1, and anything under one
// millisecond becomes 0.
int ms(Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

webrtc::PeerConnectionInterface::IceServers iceServers(const std::vector<ICEServer>& servers) {
  webrtc::PeerConnectionInterface::IceServers out;
  for (const auto& s : servers) {
    webrtc::PeerConnectionInterface::IceServer e;
    e.urls = s.URLs;
    e.username = s.Username;
    e.password = s.Credential;
    out.push_back(std::move(e));
  }
  return out;
}

webrtc::PeerConnectionInterface::RTCConfiguration linkConfiguration(
    const std::vector<ICEServer>& servers, const IceTimeouts& timeouts) {
  webrtc::PeerConnectionInterface::RTCConfiguration c;
  c.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  c.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  c.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  c.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  c.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;
  c.servers = iceServers(servers);
  c.ice_unwritable_timeout = ms(timeouts.disconnected);
  c.ice_inactive_timeout = ms(timeouts.failed);
  c.stable_writable_connection_ping_interval_ms = ms(timeouts.keepAlive);
  return c;
}

// The lock is held through start(), so callers that arrive together wait and then share one
// factory.
Result<std::shared_ptr<Factory>> Factory::get() {
  std::lock_guard g(gMu);
  if (auto f = gFactory.lock()) return f;
  // Logging and SSL are set up once per process, not once per factory: a factory made later skips
  // this step.
  static std::once_flag once;
  std::call_once(once, [] {
    // The program keeps no log, and the library's would hold addresses and
    // ICE credentials.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    rtc::InitializeSSL();
  });
  std::shared_ptr<Factory> f(new Factory());
  // On failure gFactory is left as it was and `f` is destroyed on return, which stops whatever had
  // started; the next call tries again from the beginning.
  if (auto st = f->start(); !st) return fail(st.error());
  gFactory = f;
  return f;
}

Status Factory::start() {
  // Only this thread gets a socket server, as it is the one that waits on network sockets.
  network_ = rtc::Thread::CreateWithSocketServer();
  worker_ = rtc::Thread::Create();
  signaling_ = rtc::Thread::Create();
  network_->SetName("tazu-rtc-net", nullptr);
  worker_->SetName("tazu-rtc-work", nullptr);
  signaling_->SetName("tazu-rtc-sig", nullptr);
  if (!network_->Start() || !worker_->Start() || !signaling_->Start())
    return fail(Error("peer: the WebRTC threads would not start"));

  webrtc::PeerConnectionFactoryDependencies deps;
  // These are plain pointers: the threads stay owned by this object and must outlive factory_.
  deps.network_thread = network_.get();
  deps.worker_thread = worker_.get();
  deps.signaling_thread = signaling_.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!factory_) return fail(Error("peer: the WebRTC factory would not start"));
  return ok();
}

Factory::~Factory() {
  // Every connection is gone (each held a reference); the factory goes
  // before the threads it runs on.
  factory_ = nullptr;
  // All three are stopped before any is freed, so no running thread can reach one that is already
  // gone.
  if (signaling_) signaling_->Stop();
  if (worker_) worker_->Stop();
  if (network_) network_->Stop();
  signaling_.reset();
  worker_.reset();
  network_.reset();
}

Result<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> Factory::createPeerConnection(
    const webrtc::PeerConnectionInterface::RTCConfiguration& config,
    webrtc::PeerConnectionObserver* observer, bool loopback) {
  std::lock_guard g(optionsMu_);
  webrtc::PeerConnectionFactoryInterface::Options opts;
  // A mask of 0 ignores no interface type; the library's default mask leaves out loopback. Both
  // cases set the option, so a loopback connection does not affect the next one.
  opts.network_ignore_mask = loopback ? 0 : rtc::kDefaultNetworkIgnoreMask;
  factory_->SetOptions(opts);
  auto pc = factory_->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(observer));
  if (!pc.ok())
    return fail(Error(std::string("peer: could not create the connection: ") + pc.error().message()));
  return pc.MoveValue();
}

}  // namespace tazu::peer::wrtc
