// The WebSocket connection under the signalling client.
//
// One connection to a ws:// or wss:// address, opened with a deadline and a
// stop token. Kept apart from the client so that the Boost.Beast templates
// it needs are compiled in one file that rarely changes, while the client's
// protocol logic compiles without them.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace tazu::peer::detail {

// One WebSocket connection. Socket work runs on the connection's own I/O
// thread; callers block with deadlines measured on the client's clock and
// tear the socket down when one passes. At most one read and one write are
// outstanding at a time (the client reads on its Run task and writes under
// its lock).
class SignalConn {
 public:
  virtual ~SignalConn() = default;
  virtual Result<std::string> read(Instant deadline, std::stop_token stop) = 0;
  virtual Status write(std::string text, Instant deadline) = 0;
  // Sends a normal close and waits briefly for the answer; then drops the socket.
  virtual void close() = 0;
};

// Resolves, connects, runs the TLS handshake for wss:// (checking the
// server's certificate against `caFile`, or the system's authorities when it
// is empty) and the WebSocket handshake, all by `deadline`. Incoming messages
// are limited to 65,536 bytes.
Result<std::shared_ptr<SignalConn>> openSignalConn(const std::string& url, const std::string& caFile,
                                                   Instant deadline, std::stop_token stop, Clock& clock);

}  // namespace tazu::peer::detail
