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

}  // namespace tazu::peer
