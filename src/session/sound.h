// Sound in a session: the host captures what its computer plays and sends
// it on "audio", one Opus packet per message; the viewer decodes each
// message and hands the samples to the media sink unless the user muted it.
//
// The host's side runs as a task of the session (`sendSound`); without a
// sound server it says so once in the log and the session goes on silent.
// The viewer's side is the "audio" channel's hook (`playSound`), which owns
// its decoder and runs on that channel's thread.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "peer/channel.h"
#include "session/media_sink.h"

namespace tazu::session {

// Host: captures, encodes and sends until `stop` fires or capture fails.
void sendSound(std::stop_token stop, peer::Channel& audio);

// Viewer: hooks "audio" to `sink` for session `sid`; `muted` is read for
// every packet. False when no decoder could be made (no sound then).
bool playSound(peer::Channel& audio, std::string sid, MediaSink* sink, std::shared_ptr<std::atomic<bool>> muted,
               std::stop_token ended);

}  // namespace tazu::session
