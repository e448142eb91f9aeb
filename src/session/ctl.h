// The types of the control messages on "ctl" ("t" of ctlMsg), named once
// for both sides of a session.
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
