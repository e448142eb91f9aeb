#include "session/screen.h"

#include <algorithm>

#include "codec/encode.h"
#include "peer/channel.h"
#include "session/port.h"
#include "session/session.h"

namespace tazu::session {

namespace {

// Pictures come from the source at most this long apart, so that key
// requests and switches are seen promptly.
constexpr Duration kNextWait = std::chrono::milliseconds(100);
// The pause after a picture the rate control skipped; one skipped for the
// frame interval waits only until the stream is due again.
constexpr Duration kSkipPause = std::chrono::milliseconds(10);
// The back-off after the n-th capture failure is n times this.
constexpr Duration kRetryStep = std::chrono::milliseconds(500);
// The fourth capture failure of a session ends it.
constexpr int kMaxCaptureFailures = 3;

}  // namespace

void Screen::requestKey() { (void)keyRequests_.tryPush(true); }

std::optional<uint8_t> Screen::show(const capture::Display& d, std::stop_token stop) {
  const uint8_t mark = nextMark();
  if (!switchTo_.push(Switch{d, mark}, Instant::max(), stop, s_.clock())) return std::nullopt;
  return mark;
}

void Screen::run(std::stop_token stop, codec::Codec codec, capture::Display display) {
  peer::Channel* ch = n_.video();
  if (!ch) {  // a link always has it; without one nothing can be shown
    switchTo_.close();
    return;
  }
  int failures = 0;
  while (!stop.stop_requested()) {
    Status err;
    if (auto src = n_.open(display)) {
      // Rate and pacing follow real time: they measure what the network and
      // the encoder manage, not the session's time limits.
      codec::Rate rate(Clock::real());
      codec::Stream enc(codec, rate, Clock::real());
      enc.setMark(mark_);
      End e = stream(stop, **src, enc, *ch);
      enc.Close();
      (*src)->Close();
      if (e.stop) {
        // A picture that cannot go out while the link is up would leave the
        // viewer looking at a frozen screen: end the session instead. Once
        // the link has ended, the session ends through it anyway.
        if (!e.err && !n_.linkEnded()) s_.deny(std::string(kConnectionLost));
        break;
      }
      if (e.next) {
        failures = 0;
        display = e.next->display;
        mark_ = e.next->mark;
        continue;
      }
      err = std::move(e.err);
    } else {
      err = fail(src.error());
    }
    if (++failures > kMaxCaptureFailures) {
      s_.deny(std::string(kScreenNotShared));
      break;
    }
    // A monitor that has gone is not tried again: the first one left is shown
    // instead, and the viewer is told, as after a switch.
    if (auto now = n_.displays(); now && !now->empty()) {
      const bool stillThere = std::any_of(now->begin(), now->end(),
                                          [&](const capture::Display& d) { return d.ID == display.ID; });
      if (!stillThere) {
        display = now->front();
        mark_ = nextMark();
        s_.set([&](Info& i) {
          i.Displays = *now;
          i.Display = display.ID;
        });
        (void)s_.send(ctlMsg{.T = ctl::kDisplay, .Display = display.ID, .Stream = mark_});
      }
    }
    if (!sleepFor(s_.clock(), failures * kRetryStep, stop)) break;
  }
  switchTo_.close();
}

Screen::End Screen::stream(std::stop_token stop, capture::Source& src, codec::Stream& enc, peer::Channel& ch) {
  // A key request, a skipped picture or still areas waiting to be sent
  // again sharp are encoded from the last picture even while the screen
  // does not change.
  bool pending = true;
  const capture::Frame* last = nullptr;
  for (;;) {
    if (stop.stop_requested()) return {.stop = true};
    if (std::optional<Switch> next = switchTo_.tryPop()) return {.next = std::move(next)};
    if (keyRequests_.tryPop()) {
      enc.Key();
      pending = true;
    }
    // A skipped picture is due again once the stream takes one: until then
    // a change of the screen is taken, after it the picture already here.
    Duration wait = kNextWait;
    if (pending) wait = std::clamp<Duration>(enc.Due() - Clock::real().now(), Duration::zero(), kNextWait);
    auto pic = src.Next(wait);
    bool still = false;  // the screen has not changed since `last` was taken
    if (!pic) {
      if (!pic.error().is(capture::kScreenUnchanged)) return {.err = fail(pic.error())};
      // Areas that have been still for a while are sent again sharp.
      if (!last || !(pending || enc.Settled())) continue;
      still = true;
    } else {
      last = *pic;
    }
    auto msgs = enc.Frame(*last, ch.bufferedAmount(), still);
    pending = !msgs && msgs.error().is(codec::kFrameSkipped);
    if (msgs) {
      for (const Bytes& b : *msgs)
        if (auto sent = ch.send(b); !sent) return {.stop = true, .err = sent};
    } else if (pending) {
      // Skipped for the frame interval: until the stream is due again (the
      // screen may change just before that); for the rate: the usual pause.
      Duration pause = enc.Due() - Clock::real().now();
      if (pause <= Duration::zero() || pause > kSkipPause) pause = kSkipPause;
      sleepFor(Clock::real(), pause, stop);
    }
  }
}

}  // namespace tazu::session
