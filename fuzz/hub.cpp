// The ID server's hub as clients drive it: three connections of our own
// (in memory, through the hub's Conn interface) send it lines of input,
// signing in, ringing, allowing and relaying. The harness stands in only
// for what a fuzzer cannot guess: an "auth" without a signature is signed
// with the slot's own device key over the nonce its "hello" carried, and
// "$SID" / "$ID0".."$ID2" in a line become the last session ID seen and the
// IDs the clients were given. Slots 0 and 2 share one key, so that a
// second sign-in of the same computer replaces the first. Every message the hub sends must decode, a
// session message must only reach a member of its session, and once every
// connection is gone nothing may be left signed in or in a session.
//
// Input: one message a line, each "N" + message, N the slot '0'..'2' (a
// line "N!" closes that slot's connection; the slot's next line opens a new one).
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "file_input.h"
#include "lines.h"
#include "peer/crypto.h"
#include "peer/msg.h"
#include "server/config.h"
#include "server/hub.h"
#include "server/store.h"

namespace {

using tazu::peer::Msg;

struct MemConn final : tazu::idserver::Conn {
  std::vector<std::string> got;
  bool closed = false;
  std::string addr;
  explicit MemConn(int slot) : addr("10.0.0." + std::to_string(slot + 1)) {}
  void send(std::shared_ptr<const std::string> text) override {
    if (!closed) got.push_back(*text);
  }
  void close(uint16_t, std::string_view) override { closed = true; }
  const std::string& address() const override { return addr; }
};

struct Slot {
  std::shared_ptr<MemConn> conn;
  std::shared_ptr<tazu::idserver::Hub::Client> client;
  size_t read = 0;  // messages of conn->got looked at
  std::string nonce, id;
  std::set<std::string> sids;  // sessions the hub told this client of
};

tazu::idserver::Store& store() {
  static auto s = tazu::idserver::Store::open(tazu::fuzz::scratchDir() / "ids.db");
  if (!s) __builtin_trap();
  return **s;
}

const tazu::peer::Key& key(int slot) {
  static const std::array<tazu::peer::Key, 3> keys = {
      tazu::peer::Key::fromSeed({1}), tazu::peer::Key::fromSeed({2}), tazu::peer::Key::fromSeed({1})};
  return keys[slot];
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The hub logs every refusal on standard error; the fuzzer's own output
  // and the sanitizers' reports do not go through this stream.
  stderr = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tazu::idserver::Config config;
  config.stun = {"stun:127.0.0.1:3478"};
  config.turn = {"turn:127.0.0.1:3478?transport=udp"};
  config.turnSecret = "fuzz-secret";
  config.maxSessions = 2;
  config.ringsPerMinute = 0;
  config.signInsPerMinute = 0;
  config.messagesPerSecond = 0;
  config.blocked = {"111111111"};
  boost::asio::io_context io;
  tazu::FakeClock clock;
  tazu::idserver::Hub hub(config, store(), io, clock);
  std::array<Slot, 3> slots;
  std::string lastSID;

  // Reads what the hub sent since last time.
  auto take = [&](int n) {
    Slot& s = slots[n];
    for (; s.read < s.conn->got.size(); ++s.read) {
      auto m = tazu::peer::decodeMsg(s.conn->got[s.read]);
      if (!m || m->T.empty()) __builtin_trap();
      if (m->T == tazu::peer::kMsgHello) s.nonce = m->Nonce;
      if (m->T == tazu::peer::kMsgReady) s.id = m->ID;
      if (m->T == tazu::peer::kMsgRinging || m->T == tazu::peer::kMsgRequest) {
        s.sids.insert(m->SID);
        lastSID = m->SID;
      }
      const bool session = m->T == tazu::peer::kMsgOffer || m->T == tazu::peer::kMsgAnswer ||
                           m->T == tazu::peer::kMsgIce || m->T == tazu::peer::kMsgEnd ||
                           m->T == tazu::peer::kMsgStart || m->T == tazu::peer::kMsgTurn;
      if (session && !s.sids.contains(m->SID)) __builtin_trap();
    }
  };
  auto drop = [&](int n) {
    Slot& s = slots[n];
    if (!s.client) return;
    hub.closed(s.client);
    s = Slot{};
    for (int i = 0; i < 3; ++i)
      if (slots[i].conn) take(i);
  };

  tazu::fuzz::eachLine(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> bytes) {
    std::string line(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (line.empty()) return;
    const int n = (line[0] >= '0' && line[0] <= '2') ? line[0] - '0' : 0;
    line.erase(0, 1);
    Slot& s = slots[n];
    if (line == "!") return drop(n);
    if (!s.conn) {
      s.conn = std::make_shared<MemConn>(n);
      s.client = hub.open(s.conn);
      take(n);
    }
    replaceAll(line, "$SID", lastSID);
    for (int i = 0; i < 3; ++i) replaceAll(line, "$ID" + std::to_string(i), slots[i].id);
    if (auto m = tazu::peer::decodeMsg(line); m && m->T == tazu::peer::kMsgAuth && m->Sig.empty()) {
      m->Pub = key(n).Pub();
      m->Sig = key(n).sign(tazu::peer::signInText(s.nonce, m->ID));
      line = tazu::peer::encodeMsg(*m);
    }
    hub.receive(s.client, line);
    clock.advance(std::chrono::milliseconds(10));
    for (int i = 0; i < 3; ++i)
      if (slots[i].conn) take(i);
    // The network layer tells the hub of every connection that closes.
    for (int i = 0; i < 3; ++i)
      if (slots[i].conn && slots[i].conn->closed) drop(i);
  });
  for (int i = 0; i < 3; ++i) drop(i);
  if (hub.signedIn() != 0 || hub.sessions() != 0) __builtin_trap();
  return 0;
}
