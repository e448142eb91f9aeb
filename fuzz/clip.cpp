// Clipboard texts from the other side: "clip", "clip_part" and "clip_end"
// control messages put back together and written to a clipboard that
// checks what it gets. Every text written is also split the way the sender
// splits a long one, and must come back whole.
//
// Input: one control message a line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "clipboard/clipboard.h"
#include "lines.h"
#include "session/ctl.h"

namespace {

using tazu::clipboard::kMaxText;
using tazu::clipboard::kPiece;

// The pieces of a text at least one piece long must give the text back.
void checkSplit(const std::string& text) {
  if (text.empty()) return;
  std::string big;
  while (big.size() <= kPiece) big += text;
  if (big.size() > kMaxText) big.resize(kMaxText);
  auto pieces = tazu::clipboard::split(big);
  if (pieces.size() < 2 || pieces.back().type != tazu::clipboard::kClipEnd) __builtin_trap();
  tazu::clipboard::Pieces back;
  std::optional<std::string> whole;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text.empty() || pieces[i].text.size() > kPiece) __builtin_trap();
    if (whole) __builtin_trap();  // complete before its last piece
    whole = back.add(pieces[i].type, pieces[i].text);
  }
  if (!whole || *whole != big) __builtin_trap();
}

struct Board final : tazu::clipboard::Board {
  tazu::Result<std::string> read() override { return std::string("on this computer"); }
  tazu::Status write(const std::string& text) override {
    if (text.size() > kMaxText) __builtin_trap();
    checkSplit(text);
    return tazu::ok();
  }
  bool waitChange(tazu::Duration, std::stop_token) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sync = tazu::clipboard::Sync::Start([](const std::string&) { return tazu::ok(); },
                                           std::make_unique<Board>());
  tazu::clipboard::Pieces pieces;
  tazu::fuzz::eachLine(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> msg) {
    auto m = tazu::session::decodeCtl(msg);
    if (!m) return;
    if (auto text = pieces.add(m->T, m->Text)) (void)sync->Remote(*text);
  });
  return 0;
}
