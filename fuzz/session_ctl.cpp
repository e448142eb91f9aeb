// Control messages of one session, in arrival order, through what each
// side does with them once decoded: the host takes the viewer's name and
// codecs from "hello" and matches a "display" request against its
// monitors; the viewer takes rights, monitors and codec from "granted" and
// a reason from "denied"; both clean "chat" and "notice" lines and put
// clipboard pieces together. What comes out must hold: a codec both sides
// offered, a monitor of the list, texts that can go to the page.
//
// Input: one control message a line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "capture/capture.h"
#include "chat/chat.h"
#include "clipboard/clipboard.h"
#include "codec/encode.h"
#include "lines.h"
#include "session/ctl.h"
#include "session/rights.h"
#include "session/session.h"

namespace {

namespace ctl = tazu::session::ctl;
using tazu::codec::Codec;

void pageMustTake(const tazu::Json& j) {
  if (j.dump().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Codec> hostCodecs = {Codec::VP8, Codec::H264, Codec::Tiles};
  const std::vector<tazu::capture::Display> ours = {
      {.ID = "LEFT", .Name = "Screen 1", .Width = 1920, .Height = 1080, .Primary = true},
      {.ID = "RIGHT", .Name = "Screen 2", .X = 1920, .Width = 1280, .Height = 1024}};
  std::vector<tazu::capture::Display> granted;
  std::string shown = "LEFT";
  tazu::clipboard::Pieces pieces;

  tazu::fuzz::eachLine(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> line) {
    auto m = tazu::session::decodeCtl(line);
    if (!m) return;
    if (m->T == ctl::kHello) {
      if (!m->Name.empty() && tazu::codePoints(m->Name) <= tazu::session::kMaxPeerName) pageMustTake(tazu::Json(m->Name));
      std::vector<Codec> offered = tazu::codec::parseCodecs(m->Codecs);
      for (Codec c : offered)
        if (c != Codec::Tiles && c != Codec::VP8 && c != Codec::H264) __builtin_trap();
      offered.push_back(Codec::Tiles);
      Codec c = tazu::codec::Pick(hostCodecs, offered);
      if (std::ranges::find(offered, c) == offered.end()) __builtin_trap();
      if (tazu::codec::ParseCodec(tazu::codec::String(c)) != c) __builtin_trap();
    } else if (m->T == ctl::kGranted) {
      if (!m->Rights || m->Displays.empty()) return;  // refused as it stands
      pageMustTake(tazu::session::toJson(*m->Rights));
      granted = m->Displays;
      for (const auto& d : granted) {
        tazu::Json j = tazu::capture::toJson(d);
        pageMustTake(j);
        auto back = tazu::capture::displayFromJson(j);
        if (!back || !(*back == d)) __builtin_trap();
      }
      pageMustTake(tazu::Json(m->Display));
      pageMustTake(tazu::Json(m->Codec));
    } else if (m->T == ctl::kDisplay) {
      // The host shows only one of its own monitors.
      std::optional<tazu::capture::Display> match;
      for (const auto& d : ours)
        if (d.ID == m->Display) match = d;
      if (match) shown = match->ID;
      if (shown != "LEFT" && shown != "RIGHT") __builtin_trap();
    } else if (m->T == ctl::kDenied) {
      pageMustTake(tazu::Json(m->Reason));
    } else if (m->T == ctl::kChat || m->T == ctl::kNotice) {
      if (auto text = tazu::chat::Clean(m->Text)) pageMustTake(tazu::Json(*text));
    } else if (auto text = pieces.add(m->T, m->Text)) {
      if (text->size() > tazu::clipboard::kMaxText) __builtin_trap();
    }
  });
  return 0;
}
