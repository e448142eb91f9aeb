// The signalling client: keeps this computer signed in to the ID server.
//
// Run() connects, signs in with the device key ("hello" → "auth" → "ready"),
// then reads messages until the connection ends, and reconnects after a
// randomised back-off (1, 2, 4 … 60 s, each plus up to 30 %, back to 1 s
// after a connection that lasted over a minute). It returns only when its
// stop token fires, when the ID is blocked, or when the same key signed in
// somewhere else (close 4009).
//
// Other tasks use the connection through Send (any message, now),
// Online and Ring (a request that waits for its one reply, matched by
// "ref" = "r1", "r2", …), and RefreshTURN. Every message that is not the
// reply to a waiting request goes to Handle.
//
// Threads and hooks:
//  - OnID, OnOnline, Handle, OnRetry and the onSID of Ring all run on the
//    task that runs Run(), one at a time, in the order the messages arrived.
//    onSID runs before Ring returns and before any later message is handed
//    to Handle, so the caller can register the ringing session in time.
//  - A hook may call Send, RefreshTURN and ID, but must not wait for the
//    reply to a request (Online, Ring): replies are read by the very task
//    that runs the hook.
//  - Send, Online, Ring, RefreshTURN and ID may be called from any thread at
//    any time; without a connection they fail with "not connected to the ID
//    server" (ID returns the stored ID). Writes never interleave.
//
// Timing (all on the injected Clock, so tests drive it with a FakeClock):
// 15 s to open the connection (TCP, TLS, WebSocket), 20 s for "hello" and
// the answer to "auth", a "ping" every 25 s while signed in, 50 s without any
// message ends the connection, 10 s to write one message, 20 s for a reply.
// Messages over 65,536 bytes end the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "peer/crypto.h"
#include "peer/msg.h"
#include "peer/sender.h"

namespace tazu::peer {

// The ID is on the server's block list (error "blocked" or close 4003).
inline constexpr ErrorTag kBlocked{"this ID is blocked"};
// The same device key signed in on another connection (close 4009).
inline constexpr ErrorTag kStartedElsewhere{
    "Tazu Remote was started somewhere else with this computer's key"};
// Send or a request without a signed-in connection.
inline constexpr ErrorTag kNotConnected{"not connected to the ID server"};
// A request got no reply within 20 s.
inline constexpr ErrorTag kNoAnswer{"the ID server did not answer"};
// An "error" from the server: text "id server: " + code, code() the code,
// value() the "retry" value.
inline constexpr ErrorTag kServerError{"id server: error"};
// The server closed the connection: value() is the WebSocket close code.
inline constexpr ErrorTag kServerClosed{"id server: connection closed"};

// The error of an "error" message with `code` and `retry`.
Error ServerError(std::string_view code, int64_t retry);

// The operating system named in "auth".
#if defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#else
inline constexpr std::string_view kOS = "linux";
#endif

namespace detail {
class SignalConn;  // one WebSocket connection (signal.cpp)
}

class Client final : public Sender {
 public:
  // `key` and `clock` must outlive the client, and Run must have returned
  // before it is destroyed.
  explicit Client(const peer::Key& key, Clock& clock = Clock::real());
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set by the creator before Run and never changed afterwards.
  std::string URL;                   // ws:// or wss:// address of the ID server
  const peer::Key& Key;              // device key that signs the sign-in
  std::string Version = "1.0.0";     // sent as "app"
  std::string OS = std::string(kOS); // sent as "os"
  std::string SavedID;               // the ID from "id.txt"; may be empty
  std::function<void(const std::string& id)> OnID;  // every successful sign-in
  std::function<void(const Msg&)> Handle;           // every unsolicited message
  std::function<void(bool online)> OnOnline;        // signed in / connection lost
  // Before each back-off wait: its length and what ended the last attempt
  // (for status lines and tests).
  std::function<void(Duration wait, const Error& why)> OnRetry;
  // PEM file of the certificate authorities trusted for wss://; empty: the
  // system's.
  std::string CAFile;

  // Stays signed in until `stop` fires (kCanceled), the ID is blocked
  // (kBlocked) or the key signed in elsewhere (kStartedElsewhere).
  Status Run(std::stop_token stop);
  // The current ID, or empty.
  std::string ID() const;
  // Sends one message now.
  Status Send(const Msg& msg) override;
  // "lookup": whether `id` is online.
  Result<bool> Online(std::stop_token stop, const std::string& id);
  // "connect": rings `to` under `name` ("mode" "password" when `password`);
  // `onSID` gets the new session's ID as described above.
  Status Ring(std::stop_token stop, const std::string& to, const std::string& name, bool password,
              const std::function<void(const std::string& sid)>& onSID);
  // Asks for fresh TURN credentials for session `sid`.
  Status RefreshTURN(const std::string& sid);

 private:
  using Conn = detail::SignalConn;
  struct Waiting;

  Status session(std::stop_token stop);
  // Returns the ID the server gave.
  Result<std::string> signIn(Conn& conn, std::stop_token stop);
  void dispatch(const Msg& m);
  Result<Msg> request(std::stop_token stop, std::function<void(const Msg&)> first, Msg msg);
  void setID(std::string id);

  Clock& clock_;

  mutable std::mutex idMu_;
  std::string id_;  // current ID

  std::mutex mu_;                 // guards conn_ and serialises writes
  std::shared_ptr<Conn> conn_;    // set only while signed in

  std::atomic<uint64_t> refs_{0};
  std::mutex pendingMu_;
  std::unordered_map<std::string, std::shared_ptr<Waiting>> pending_;
};

}  // namespace tazu::peer
