// Recording a session's sound as a WAV file: 48 kHz, two channels, signed
// 16-bit PCM, the samples the media relay carries.
//
// WavWriter writes the file as the sound comes. It is made under a
// temporary name beside the target (so that a session that never starts
// leaves an earlier file of that name alone) and moved to its name by
// keep(). The header always holds sizes that match the data before it:
// it is written at creation with no data, and sync() and close() write the
// sizes again. A process killed between two syncs leaves a valid file that
// ends at the last sync. The RIFF sizes are 32-bit, so one file holds at
// most kMaxWavData bytes of samples (about 6 h 12 min); what comes after
// that is not written and full() says so.
//
// SoundRecorder places arriving blocks on the recording's own clock: the
// recording starts at start(), and whenever what was written falls behind
// the time since then by more than kSoundSlack (the other computer sent
// nothing for a while, or blocks were lost), silence is written first up to
// where the arriving block belongs. Blocks that arrive late in a burst are
// kept whole: sound is never dropped to keep time. finish() fills a silent
// end the same way, so the file lasts as long as the recording did.
//
// Threads: a WavWriter is used by one thread at a time. SoundRecorder::add
// may be called from one thread (the media stream's) while another calls
// sync() and finish(); they take the recorder's lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"

namespace tazu::app {

inline constexpr uint32_t kWavRate = 48000;
inline constexpr uint16_t kWavChannels = 2;
inline constexpr uint32_t kWavFrameBytes = 4;  // two 16-bit samples
inline constexpr size_t kWavHeader = 44;
// The most sample bytes whose RIFF size (data + 36) still fits 32 bits, in
// whole frames.
inline constexpr uint64_t kMaxWavData = (0xFFFFFFFFull - 36) / kWavFrameBytes * kWavFrameBytes;
// How far the recording may fall behind its clock before silence fills the gap.
inline constexpr Duration kSoundSlack = std::chrono::milliseconds(200);

class WavWriter {
 public:
  // Creates the file under a temporary name beside `path`; fails with the
  // system's reason ("create PATH: ...") when it can't be written there, or
  // "PATH is a folder; give a file name." `maxData` bounds the sample bytes
  // (tests make it small).
  static Result<std::unique_ptr<WavWriter>> Create(const std::filesystem::path& path,
                                                    uint64_t maxData = kMaxWavData);
  ~WavWriter();  // close(), errors ignored
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Moves the file to its name. Until then close() removes it.
  tazu::Status keep();
  // Appends interleaved left/right samples (a trailing half frame is
  // ignored). Past the size limit nothing more is written; not an error.
  tazu::Status write(std::span<const int16_t> samples);
  // Appends `frames` frames of silence, within the same limit.
  tazu::Status silence(uint64_t frames);
  // Writes the sizes of what was written into the header.
  tazu::Status sync();
  // sync(), then closes; a file never kept is removed. Idempotent.
  tazu::Status close();

  uint64_t frames() const { return data_ / kWavFrameBytes; }
  bool full() const { return data_ >= maxData_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  WavWriter(std::filesystem::path path, std::filesystem::path tmp, int fd, uint64_t maxData)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd), maxData_(maxData) {}
  tazu::Status append(const uint8_t* p, size_t n);
  const std::filesystem::path& current() const { return kept_ ? path_ : tmp_; }

  const std::filesystem::path path_;
  const std::filesystem::path tmp_;
  int fd_;
  const uint64_t maxData_;
  uint64_t data_ = 0;  // sample bytes written
  bool kept_ = false;
};

// The 44-byte header of a file holding `dataBytes` bytes of samples.
std::array<uint8_t, kWavHeader> wavHeader(uint32_t dataBytes);

class SoundRecorder {
 public:
  explicit SoundRecorder(WavWriter& wav, Clock& clock = Clock::real()) : wav_(wav), clock_(clock) {}

  // Keeps the file under its name; the recording's time starts now.
  tazu::Status start();
  // One block of interleaved left/right samples, arriving now. A write
  // error is kept for sync() and finish(); nothing more is written then.
  void add(std::span<const int16_t> samples);
  // Writes the sizes into the header; the first error of any write.
  tazu::Status sync();
  // Fills a silent end up to now, then closes the file; the first error.
  tazu::Status finish();

  // Frames of sound received (silence written in between not counted).
  uint64_t received() const;
  // Whether the file reached its size limit (true once, then false: the
  // caller says so once).
  bool becameFull();

 private:
  // Silence up to where a block of `frames` frames arriving now belongs.
  void fill(uint64_t frames);

  WavWriter& wav_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::optional<Instant> start_;  // guarded by mu_
  uint64_t received_ = 0;         // guarded by mu_
  tazu::Status error_;            // guarded by mu_: the first write error
  bool fullSaid_ = false;         // guarded by mu_
  bool finished_ = false;         // guarded by mu_
};

}  // namespace tazu::app
