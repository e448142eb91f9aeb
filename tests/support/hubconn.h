// A connection to the ID server's hub with no socket behind it.
//
// The hub (server/hub.h) speaks to its clients only through idserver::Conn.
// FakeConn keeps every frame the hub sends, decoded, in order, and the close
// code once the hub closes it; like the real connection it ignores frames
// after a close. HubMember drives one client through the hub: it opens the
// connection, answers "hello" with a signed "auth" and hands messages to the
// hub the way the network layer does (one at a time, on the caller's thread).
//
//   auto m = HubMember::signIn(hub, Key::generate());
//   m.say(Msg{.T = "lookup", .Ref = "r1", .ID = other.id});
//   EXPECT_TRUE(m.next().Online);
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "peer/crypto.h"
#include "peer/msg.h"
#include "server/hub.h"

namespace tazu::test {

class FakeConn final : public idserver::Conn {
 public:
  explicit FakeConn(std::string address = "192.0.2.1") : address_(std::move(address)) {}

  void send(std::shared_ptr<const std::string> text) override;
  void close(uint16_t code, std::string_view reason) override;
  const std::string& address() const override { return address_; }

  // The oldest message not yet taken; throws std::runtime_error when there is none.
  peer::Msg next();
  // Whether a message is waiting.
  bool pending() const;
  // Drops every waiting message.
  void clear();
  // The close code the hub gave; 0 while open.
  uint16_t closeCode() const;
  std::string closeReason() const;

 private:
  const std::string address_;
  mutable std::mutex mu_;
  std::deque<std::string> frames_;
  uint16_t code_ = 0;
  std::string reason_;
};

struct HubMember {
  // Opens a connection and takes its "hello".
  HubMember(idserver::Hub& hub, peer::Key key, std::string address = "192.0.2.1");
  // Opens, signs in with `key` asking for `asked`, and checks that "ready"
  // came (throws std::runtime_error otherwise).
  static HubMember signIn(idserver::Hub& hub, peer::Key key = peer::Key::generate(),
                          const std::string& asked = "", std::string address = "192.0.2.1");

  // The signed "auth" for this connection's nonce.
  peer::Msg auth(const std::string& asked = "") const;
  // Hands one message (or raw text) to the hub as received from this client.
  void say(const peer::Msg& m) const;
  void sayText(std::string_view text) const;
  // The connection is gone.
  void drop() const;
  peer::Msg next() const { return conn->next(); }

  idserver::Hub* hub;
  peer::Key key;
  std::shared_ptr<FakeConn> conn;
  std::shared_ptr<idserver::Hub::Client> client;
  std::string nonce;
  std::string id;  // after a successful signIn
};

}  // namespace tazu::test
