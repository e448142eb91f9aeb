// The one record of every message spoken with the ID server.
//
// Each message is one JSON object in one WebSocket text frame. Every field but
// "t" is left out of the JSON when it is empty (empty text, zero, false, empty
// list, null). Both the program's signalling client and the ID server use
// this record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tazu::peer {

// Message types ("t").
inline constexpr char kMsgHello[] = "hello";      // server: first message, the challenge
inline constexpr char kMsgAuth[] = "auth";        // client: the signed answer
inline constexpr char kMsgReady[] = "ready";      // server: signed in, with the ID
inline constexpr char kMsgError[] = "error";      // server: a failure, by "code"
inline constexpr char kMsgPing[] = "ping";
inline constexpr char kMsgPong[] = "pong";
inline constexpr char kMsgLookup[] = "lookup";    // request: is an ID online?
inline constexpr char kMsgConnect[] = "connect";  // request: ring an ID
inline constexpr char kMsgRinging[] = "ringing";  // the server's reply to "connect"
inline constexpr char kMsgRequest[] = "request";  // server to the rung side
inline constexpr char kMsgAllow[] = "allow";
inline constexpr char kMsgStart[] = "start";
inline constexpr char kMsgDenied[] = "denied";
inline constexpr char kMsgOffer[] = "offer";
inline constexpr char kMsgAnswer[] = "answer";
inline constexpr char kMsgIce[] = "ice";
inline constexpr char kMsgTurn[] = "turn";
inline constexpr char kMsgEnd[] = "end";

// Error codes ("code" of "error") that the program acts on.
inline constexpr char kCodeBlocked[] = "blocked";
inline constexpr char kCodeIDKeyMismatch[] = "id_key_mismatch";
inline constexpr char kCodeBusy[] = "busy";
inline constexpr char kCodeSelf[] = "self";
inline constexpr char kCodeOffline[] = "offline";
inline constexpr char kCodeRateLimited[] = "rate_limited";

// An "end" reason a host gives for a request it cannot take: it already
// hosts as many sessions as its user allows.
inline constexpr char kReasonBusy[] = "busy";

// The protocol version in "hello" and "auth".
inline constexpr int64_t kProtocolVersion = 1;

// WebSocket close codes the server ends a connection with.
inline constexpr uint16_t kCloseIDMismatch = 4001;  // the ID asked for belongs to another key
inline constexpr uint16_t kCloseBlocked = 4003;     // the ID is blocked
inline constexpr uint16_t kCloseReplaced = 4009;    // the same key signed in elsewhere
// The server node is going away: sign in again at once (another node of
// the cluster takes over), without the back-off.
inline constexpr uint16_t kCloseReconnectNow = 4012;

// The text a client signs to sign in: the server's nonce and the ID asked
// for (empty when none is known, so the text then ends in the line feed).
inline std::string signInText(std::string_view nonce, std::string_view id) {
  std::string t = "tzremote-auth-v1\n";
  t.append(nonce).append("\n").append(id);
  return t;
}

struct ICEServer {
  std::vector<std::string> URLs;  // "urls"
  std::string Username;           // "username", left out when empty
  std::string Credential;         // "credential", left out when empty
  bool operator==(const ICEServer&) const = default;
};

struct Msg {
  std::string T;        // "t": the type, always present
  int64_t V = 0;        // "v": protocol version in "hello"/"auth"
  std::string Nonce;    // "nonce"
  std::string Pub;      // "pub"
  std::string ID;       // "id"
  std::string Sig;      // "sig"
  std::string App;      // "app"
  std::string OS;       // "os"
  bool New = false;     // "new": neither set nor read by the program
  std::string Ref;      // "ref": request/reply correlation
  bool Online = false;  // "online"
  std::string To;       // "to"
  std::string Name;     // "name"
  std::string Mode;     // "mode"
  std::string SID;      // "sid"
  std::string From;     // "from"
  std::string Role;     // "role"
  std::string Peer;     // "peer"
  std::string PeerPub;  // "peer_pub"
  std::vector<ICEServer> ICE;  // "ice"
  int64_t Expires = 0;  // "expires": seconds since 1970 UTC; 0 = none
  std::string SDP;      // "sdp"
  Json C;               // "c": one ICE candidate object; null = none
  std::string Reason;   // "reason"
  std::string Code;     // "code"
  int64_t Retry = 0;    // "retry"
};

Json toJson(const ICEServer& s);
Result<ICEServer> iceServerFromJson(const Json& j);

Json toJson(const Msg& m);
// The compact JSON text of a message.
std::string encodeMsg(const Msg& m);
// Decodes one message; a non-object or a field of the wrong type is an error.
Result<Msg> decodeMsg(std::string_view text);
Result<Msg> msgFromJson(const Json& j);

// Whether "c" of an "ice" message is worth handing to the connection: an
// object whose "candidate" is a text that is not empty.
bool isCandidate(const Json& c);

// A candidate as the connection takes it: the "candidate" line, "sdpMid"
// (a text; "" when absent) and "sdpMLineIndex" (a whole number from 0 to
// 65535; 0 when absent). Fails for what isCandidate refuses and for a line
// index out of range.
struct CandidateLine {
  std::string line;
  std::string mid;
  int index = 0;
};
Result<CandidateLine> readCandidate(const Json& c);

}  // namespace tazu::peer
