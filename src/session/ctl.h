// The control messages on "ctl": their types ("t" of ctlMsg), named once
// for both sides of a session, and their record and wire form. Nothing here
// needs the peer link, so the fuzz target of decodeCtl builds without it.
//
//   type          direction        fields
//   challenge     host -> viewer   challenge
//   hello         viewer -> host   name, codecs, proofs
//   granted       host -> viewer   rights, displays, display, codec
//   denied        host -> viewer   reason
//   bye           either           -
//   key           viewer -> host   -
//   display       either           display (a request, then its confirmation)
//   restart       viewer -> host   -
//   restarting    host -> viewer   -
//   notice        host -> viewer   text
//   chat          either           text
//   clip          either           text
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "capture/capture.h"
#include "session/password.h"
#include "session/rights.h"

namespace tazu::session::ctl {

inline constexpr char kChallenge[] = "challenge";
inline constexpr char kHello[] = "hello";
inline constexpr char kGranted[] = "granted";
inline constexpr char kDenied[] = "denied";
inline constexpr char kBye[] = "bye";
inline constexpr char kKey[] = "key";
inline constexpr char kDisplay[] = "display";
inline constexpr char kRestart[] = "restart";
inline constexpr char kRestarting[] = "restarting";
inline constexpr char kNotice[] = "notice";
inline constexpr char kChat[] = "chat";
inline constexpr char kClip[] = "clip";

}  // namespace tazu::session::ctl

namespace tazu::session {

// One message on "ctl". Every key but "t" is left out when empty.
struct ctlMsg {
  std::string T;                                 // "t": the type
  std::optional<session::Challenge> Challenge;   // "challenge"
  std::string Name;                              // "name"
  std::vector<std::string> Proofs;               // "proofs"
  std::vector<std::string> Codecs;               // "codecs"
  std::optional<session::Rights> Rights;         // "rights"
  std::vector<capture::Display> Displays;        // "displays"
  std::string Display;                           // "display"
  std::string Codec;                             // "codec"
  std::string Reason;                            // "reason"
  std::string Text;                              // "text"
  // "stream": with "display" from the host, the mark of the frames of that
  // monitor (codec/frame.h)
  std::optional<int64_t> Stream;
  bool operator==(const ctlMsg&) const = default;
};

Json toJson(const ctlMsg& m);
// Fails for anything but an object with a text "t" whose present members
// have their types. Members of "rights" that are absent are off.
Result<ctlMsg> ctlMsgFromJson(const Json& j);
// The payload of one "ctl" message, and back.
std::string encodeCtl(const ctlMsg& m);
Result<ctlMsg> decodeCtl(std::span<const uint8_t> payload);

}  // namespace tazu::session
