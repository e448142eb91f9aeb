// The process's one WebRTC factory and its three threads.
//
// The factory is made on first use and lives while anything holds it: each
// connection keeps a reference, so the threads run only while links exist,
// and the last holder takes everything down in the order the library needs
// (connections first, then the factory, then its threads). The last
// reference must never be dropped on one of the factory's own threads.
//
// Include only from the peer package: these headers need DCHECK_ALWAYS_ON
// (the library was built with DCHECKs on; without it our view of rtc::Thread
// differs from the library's).
#pragma once

#include <memory>
#include <mutex>

#include <vector>

#include "api/peer_connection_interface.h"
#include "base/error.h"
#include "peer/link.h"
#include "peer/msg.h"
#include "rtc_base/thread.h"

namespace tazu::peer::wrtc {

// The configuration of every link's connection: unified plan, max-bundle,
// no TCP host candidates, the ICE time-outs, the given ICE servers, and no
// certificate (the library makes a fresh one per connection).
webrtc::PeerConnectionInterface::RTCConfiguration linkConfiguration(
    const std::vector<ICEServer>& servers, const IceTimeouts& timeouts);
// ICE server entries of the library's form.
webrtc::PeerConnectionInterface::IceServers iceServers(const std::vector<ICEServer>& servers);

class Factory {
 public:
  // The running factory, made when there is none.
  static Result<std::shared_ptr<Factory>> get();
  ~Factory();
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // A new peer connection; loopback interfaces are used only when
  // `loopback` is set. `observer` must outlive the connection's Close.
  Result<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> createPeerConnection(
      const webrtc::PeerConnectionInterface::RTCConfiguration& config,
      webrtc::PeerConnectionObserver* observer, bool loopback);

  rtc::Thread* signalingThread() const { return signaling_.get(); }

 private:
  Factory() = default;
  Status start();

  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  // The loopback choice is a factory option read when a connection is made:
  // setting it and making the connection happen under this lock.
  std::mutex optionsMu_;
};

}  // namespace tazu::peer::wrtc
