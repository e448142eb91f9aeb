// A data-only WebRTC peer connection behind an interface without WebRTC
// types, so that the link's logic (peer/link.cpp) never includes the
// library's headers.
//
// Conn makes the connection with the transport settings of every link
// (max-bundle, no TCP host candidates, no mDNS, the ICE time-outs, a fresh
// certificate), creates the pre-negotiated channels, and turns the library's
// asynchronous operations into calls that wait for their result. Those calls
// run on the caller's thread (the link task) and hop to the library's
// signalling thread; they must never be made from a ConnEvents hook.
//
// ConnEvents hooks run on the library's signalling thread. They must return
// quickly and never call back into the Conn.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "peer/channel.h"
#include "peer/link.h"
#include "peer/msg.h"

namespace tazu::peer::wrtc {

// The connection states of the standard RTCPeerConnectionState.
enum class ConnState { New, Connecting, Connected, Disconnected, Failed, Closed };

class ConnEvents {
 public:
  virtual ~ConnEvents() = default;
  // A local candidate in its RTCIceCandidateInit form.
  virtual void onLocalCandidate(Json candidate) = 0;
  virtual void onState(ConnState state) = 0;
  // Channel `index` of the table opened (once per channel).
  virtual void onChannelOpen(size_t index) = 0;
};

struct ConnConfig {
  std::vector<ICEServer> ice;
  bool loopback = false;  // gather loopback host candidates
  IceTimeouts timeouts;
};

class Conn {
 public:
  // Makes the connection and its channels; `events` must outlive the Conn.
  static Result<std::unique_ptr<Conn>> create(const ConnConfig& config,
                                              std::span<const ChannelEntry> channels,
                                              ConnEvents& events);
  // Closes the connection and takes it down in the order the library needs.
  virtual ~Conn() = default;

  // Creates an offer (with an ICE restart when `restart`) or an answer,
  // applies it as the local description, and returns its text.
  virtual Result<std::string> makeOffer(bool restart, std::stop_token stop) = 0;
  virtual Result<std::string> makeAnswer(std::stop_token stop) = 0;
  // Applies the other side's offer or answer.
  virtual Status setRemote(bool offer, const std::string& sdp, std::stop_token stop) = 0;
  // Adds a remote candidate in its RTCIceCandidateInit form. A malformed
  // one, or an mDNS (".local") one, fails and changes nothing.
  virtual Status addCandidate(const Json& candidate) = 0;
  // Replaces the ICE servers, keeping the rest of the configuration.
  virtual Status setIceServers(const std::vector<ICEServer>& servers) = 0;
  // The candidate pair in use, from the connection's statistics; not relayed
  // and zero when `stop` fires first.
  virtual Path path(std::stop_token stop) = 0;
  virtual peer::Channel* channel(std::string_view label) const = 0;
  // From now on the channels refuse to send and report themselves closed;
  // quick, for any thread (the connection itself closes later, in close()).
  virtual void stopSending() = 0;
  // Closes the connection (idempotent); the channels close with it.
  virtual void close() = 0;
};

}  // namespace tazu::peer::wrtc
