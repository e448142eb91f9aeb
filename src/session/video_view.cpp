#include "session/video_view.h"

#include <utility>

namespace tazu::session {

VideoView::VideoView(Clock& clock, AskKey askKey, Show show)
    : clock_(clock), askKey_(std::move(askKey)), show_(std::move(show)) {}

void VideoView::lost() {
  const Instant now = clock_.now();
  if (asked_ && now - *asked_ < kKeyRetry) return;
  asked_ = now;
  askKey_();
}

void VideoView::Add(std::span<const uint8_t> msg) {
  auto frame = assembler_.Add(msg);
  if (frame && *frame) {
    codec::EncodedFrame& f = **frame;
    if (const int want = wanted_.load(); want >= 0 && f.Mark != want) {
      // Of the monitor shown before the switch: as if lost, so that the
      // next frame of the shown one is a key frame or asks for one.
      last_.reset();
      return;
    }
    if (f.Key) {
      asked_.reset();
    } else if (f.codec != codec::Codec::Tiles && (!last_ || f.Seq != *last_ + 1)) {
      // A delta frame whose predecessor never came cannot be shown.
      assembler_.NeedKey = true;
    }
    if (!assembler_.NeedKey || f.Key || f.codec == codec::Codec::Tiles) {
      last_ = f.Seq;
      show_(f);
    }
  }
  if (assembler_.NeedKey) lost();
}

}  // namespace tazu::session
