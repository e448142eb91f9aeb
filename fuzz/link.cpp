// What a peer link checks in the signalling messages of the other side
// before the connection sees them: the candidate of an "ice" message and
// the signed description of an "offer" or "answer".
//
// Input: one signalling message a line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "lines.h"
#include "peer/crypto.h"
#include "peer/msg.h"

namespace {

const tazu::peer::Key& key() {
  static const tazu::peer::Key k = tazu::peer::Key::fromSeed(std::array<uint8_t, 32>{1, 2, 3});
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tazu::fuzz::eachLine(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> line) {
    auto m = tazu::peer::decodeMsg(tazu::asText(line));
    if (!m) return;
    if (m->T == "ice") {
      const bool usable = tazu::peer::isCandidate(m->C);
      auto c = tazu::peer::readCandidate(m->C);
      // What the connection reads is one the link lets through.
      if (c && (!usable || c->line.empty() || c->index < 0 || c->index > 0xffff)) __builtin_trap();
      return;
    }
    if (m->T != "offer" && m->T != "answer") return;
    auto fp = tazu::peer::Fingerprint(m->SDP);
    // As it came: signed by a key of the other side's.
    auto verified = tazu::peer::VerifySDP(key().Pub(), m->SID, m->T, m->SDP, m->Sig);
    if (verified && (!fp || *verified != *fp)) __builtin_trap();
    // Signed here, it must verify to its own fingerprint, and only for the
    // session and kind it was signed for.
    auto s = tazu::peer::SignSDP(key(), m->SID, m->T, m->SDP);
    if (s.has_value() != fp.has_value()) __builtin_trap();
    if (!s) return;
    auto back = tazu::peer::VerifySDP(key().Pub(), m->SID, m->T, m->SDP, s->sig);
    if (!back || *back != *fp || s->fingerprint != *fp) __builtin_trap();
    if (tazu::peer::VerifySDP(key().Pub(), m->SID + "x", m->T, m->SDP, s->sig)) __builtin_trap();
  });
  return 0;
}
