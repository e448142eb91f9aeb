#include "session/sound.h"

#include <pthread.h>

#include <atomic>

#include "audio/audio.h"
#include "base/log.h"

namespace tazu::session {

void sendSound(std::stop_token stop, peer::Channel& audio) {
  // Named so that a thread list (top -H, /proc) shows what sound costs.
  ::pthread_setname_np(::pthread_self(), "tazu-sound");
  auto src = audio::Open();
  if (!src) {
    // Once per process: a computer without a sound server says so once.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) logLine("sound: sessions go on without sound: " + src.error().text());
    return;
  }
  auto enc = audio::Encoder::New();
  if (!enc) {
    (*src)->Close();
    return;
  }
  for (;;) {
    auto block = (*src)->Read(stop);
    if (!block) break;
    auto packet = (*enc)->Encode(*block);
    if (!packet || packet->empty()) continue;
    (void)audio.send(*packet, true);  // a lost packet is only a short gap
  }
  (*src)->Close();
}

bool playSound(peer::Channel& audio, std::string sid, MediaSink* sink, std::shared_ptr<std::atomic<bool>> muted,
               std::stop_token ended) {
  auto dec = audio::Decoder::New();
  if (!dec) return false;
  // Used only by the "audio" channel's thread, one message at a time.
  std::shared_ptr<audio::Decoder> d(std::move(*dec));
  (void)audio.onMessage([d, sid = std::move(sid), sink, muted, ended](std::span<const uint8_t> data, bool) {
    if (!sink || muted->load() || ended.stop_requested()) return;
    auto samples = d->Decode(data);
    if (!samples) return;  // the next packet plays
    sink->Audio(sid, *samples);
  });
  return true;
}

}  // namespace tazu::session
