// Where the peer link and the sessions send signalling messages: the
// signalling client implements it. Send may be called from any thread, and
// never waits for a reply.
#pragma once

#include "base/error.h"
#include "peer/msg.h"

namespace tazu::peer {

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends one message now; fails with "not connected to the ID server" when
  // there is no connection.
  virtual Status Send(const Msg& msg) = 0;
};

}  // namespace tazu::peer
