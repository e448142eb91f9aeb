/*
 * Plays a client of the hub without a network. Frames the hub sends queue up in FakeConn under its
 * mutex, and next() takes and decodes them; in the other direction HubMember encodes messages and
 * passes them straight to the hub. Signing in depends on order: the hello brings the nonce that
 * auth() signs.
 */
#include "support/hubconn.h"

#include <stdexcept>

namespace tazu::test {

void FakeConn::send(std::shared_ptr<const std::string> text) {
  std::lock_guard g(mu_);
  if (code_ == 0) frames_.push_back(*text);
}

void FakeConn::close(uint16_t code, std::string_view reason) {
  std::lock_guard g(mu_);
  // The first close wins; later codes and reasons are ignored.
  if (code_ != 0) return;
  code_ = code;
  reason_ = std::string(reason);
}

// Does not wait: the hub must already have sent the message. A frame that cannot be decoded is
// used up all the same.
peer::Msg FakeConn::next() {
  std::string text;
  {
    std::lock_guard g(mu_);
    if (frames_.empty()) throw std::runtime_error("the hub sent nothing more");
    text = std::move(frames_.front());
    frames_.pop_front();
  }
  auto m = peer::decodeMsg(text);
  if (!m) throw std::runtime_error("the hub sent an undecodable message: " + text);
  return *m;
}

bool FakeConn::pending() const {
  std::lock_guard g(mu_);
  return !frames_.empty();
}

void FakeConn::clear() {
  std::lock_guard g(mu_);
  frames_.clear();
}

uint16_t FakeConn::closeCode() const {
  std::lock_guard g(mu_);
  return code_;
}

std::string FakeConn::closeReason() const {
  std::lock_guard g(mu_);
  return reason_;
}

HubMember::HubMember(idserver::Hub& h, peer::Key k, std::string address)
    : hub(&h), key(std::move(k)), conn(std::make_shared<FakeConn>(std::move(address))) {
  // The hello must be queued by the time open() returns, since next() throws on an empty queue.
  client = hub->open(conn);
  auto hello = conn->next();
  if (hello.T != peer::kMsgHello) throw std::runtime_error("the hub's first message is " + hello.T);
  nonce = hello.Nonce;
}

HubMember HubMember::signIn(idserver::Hub& hub, peer::Key key, const std::string& asked,
                            std::string address) {
  HubMember m(hub, std::move(key), std::move(address));
  m.say(m.auth(asked));
  auto r = m.next();
  if (r.T != peer::kMsgReady) throw std::runtime_error("sign-in answered " + r.T + " " + r.Code);
  m.id = r.ID;
  return m;
}

// The signature covers both the nonce and the ID asked for, so a message made for one connection
// does not fit another.
peer::Msg HubMember::auth(const std::string& asked) const {
  return peer::Msg{.T = peer::kMsgAuth,
                   .V = peer::kProtocolVersion,
                   .Pub = key.Pub(),
                   .ID = asked,
                   .Sig = key.sign(peer::signInText(nonce, asked)),
                   .App = "1.0.0",
                   .OS = "linux"};
}

void HubMember::say(const peer::Msg& m) const { sayText(peer::encodeMsg(m)); }
void HubMember::sayText(std::string_view text) const { hub->receive(client, text); }
void HubMember::drop() const { hub->closed(client); }

}  // namespace tazu::test
