/*
 * Writes 16-bit PCM sound to a WAV file and keeps it in step with a clock. Samples go to a
 * temporary file beside the target, which takes the target's name only on keep(); a file never
 * kept is removed on close. The recorder drives the writer under its own mutex: start() keeps the
 * file and sets time zero, add() pads missed time with silence before writing a block, and
 * finish() pads to the present and closes. Its first failure sticks, and later blocks are then
 * ignored.
 */
#include "app/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"

namespace tazu::app {

namespace {

void le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// write() may take fewer bytes than asked, so this loops until all are out; a signal's
// interruption is retried. On failure, part of the data may already be in the file.
tazu::Status writeAll(int fd, const uint8_t* p, size_t n, const std::filesystem::path& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error(sysError("write", path, errno)));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

}  // namespace

std::array<uint8_t, kWavHeader> wavHeader(uint32_t dataBytes) {
  std::array<uint8_t, kWavHeader> h{};
  uint8_t* p = h.data();
  std::copy_n("RIFF", 4, p);
  // Counts everything after this field: the remaining 36 header bytes plus the data. The sum must
  // fit 32 bits or it wraps.
  le32(p + 4, 36 + dataBytes);
  std::copy_n("WAVE", 4, p + 8);
  std::copy_n("fmt ", 4, p + 12);
  le32(p + 16, 16);  // the size of a PCM format block
  le16(p + 20, 1);   // PCM
  le16(p + 22, kWavChannels);
  le32(p + 24, kWavRate);
  le32(p + 28, kWavRate * kWavFrameBytes);  // bytes per second
  le16(p + 32, kWavFrameBytes);             // bytes per frame
  le16(p + 34, 16);                         // bits per sample
  std::copy_n("data", 4, p + 36);
  le32(p + 40, dataBytes);
  return h;
}

// ------------------------------------------------------------------ the file

Result<std::unique_ptr<WavWriter>> WavWriter::Create(const std::filesystem::path& path, uint64_t maxData) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return fail(Error(path.string() + " is a folder; give a file name."));
  // A fresh name beside the target; mode 0666 less the umask, as for any
  // file a user asks a program to write.
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + randomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error(sysError("create", path, errno)));
  // The limit is rounded down to whole frames, so a full file never ends inside one: with 4-byte
  // frames, 10 becomes 8. From here the writer owns fd, and its destructor cleans up if the header
  // fails.
  std::unique_ptr<WavWriter> w(new WavWriter(path, tmp, fd, maxData / kWavFrameBytes * kWavFrameBytes));
  const auto header = wavHeader(0);
  if (auto st = writeAll(fd, header.data(), header.size(), path); !st) return fail(st.error());
  return w;
}

WavWriter::~WavWriter() { (void)close(); }

// The open descriptor follows the rename, so writing goes on unchanged. A file already at the
// target is replaced.
tazu::Status WavWriter::keep() {
  if (kept_ || fd_ < 0) return ok();
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(Error(sysError("create", path_, errno)));
  kept_ = true;
  return ok();
}

tazu::Status WavWriter::append(const uint8_t* p, size_t n) {
  if (fd_ < 0) return ok();
  // Data beyond the limit is dropped without an error. The inner min keeps the unsigned
  // subtraction from wrapping.
  n = static_cast<size_t>(std::min<uint64_t>(n, maxData_ - std::min(data_, maxData_)));
  if (n == 0) return ok();
  auto st = writeAll(fd_, p, n, path_);
  // What reached the file counts even when the rest failed; the header
  // written later must not claim more than that, so a failed write ends
  // the data where it stood.
  if (!st) {
    // A partial write has moved the file offset; without the seek, the next append would leave a
    // gap.
    if (::ftruncate(fd_, static_cast<off_t>(kWavHeader + data_)) == 0) (void)::lseek(fd_, 0, SEEK_END);
    return st;
  }
  data_ += n;
  return ok();
}

tazu::Status WavWriter::write(std::span<const int16_t> samples) {
  const size_t values = samples.size() / kWavChannels * kWavChannels;
  std::vector<uint8_t> bytes(values * 2);
  for (size_t i = 0; i < values; ++i) le16(bytes.data() + 2 * i, static_cast<uint16_t>(samples[i]));
  return append(bytes.data(), bytes.size());
}

tazu::Status WavWriter::silence(uint64_t frames) {
  static const std::vector<uint8_t> zeros(64 * 1024);
  uint64_t left = std::min<uint64_t>(frames, (maxData_ - std::min(data_, maxData_)) / kWavFrameBytes) *
                  kWavFrameBytes;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    if (auto st = append(zeros.data(), n); !st) return st;
    left -= n;
  }
  return ok();
}

tazu::Status WavWriter::sync() {
  if (fd_ < 0) return ok();
  const auto header = wavHeader(static_cast<uint32_t>(data_));
  size_t done = 0;
  while (done < header.size()) {
    // pwrite leaves the file offset at the end, so appending can continue after a sync.
    ssize_t w = ::pwrite(fd_, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error(sysError("write", path_, errno)));
    }
    done += static_cast<size_t>(w);
  }
  return ok();
}

tazu::Status WavWriter::close() {
  if (fd_ < 0) return ok();
  tazu::Status st = sync();
  // The earlier error wins over one from closing.
  if (::close(fd_) != 0 && st) st = fail(Error(sysError("write", path_, errno)));
  fd_ = -1;
  if (!kept_) ::unlink(tmp_.c_str());
  return st;
}

// ------------------------------------------------------------------ keeping time

tazu::Status SoundRecorder::start() {
  std::lock_guard g(mu_);
  if (start_) return ok();
  if (auto st = wav_.keep(); !st) return st;
  start_ = clock_.now();
  return ok();
}

// Call with mu_ held. Assuming 48000 frames a second, a 480-frame block arriving at 2 s began at
// 95520; with 90000 written, 5520 silent frames go in, unless that gap is within the slack.
void SoundRecorder::fill(uint64_t frames) {
  if (!start_ || !error_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - *start_);
  const uint64_t due = static_cast<uint64_t>(elapsed.count()) * kWavRate / 1000000;
  const uint64_t slack = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kSoundSlack).count() * kWavRate / 1000000);
  // Where the block that arrives now begins on the recording's clock.
  const uint64_t at = due > frames ? due - frames : 0;
  const uint64_t written = wav_.frames();
  if (at > written + slack) error_ = wav_.silence(at - written);
}

void SoundRecorder::add(std::span<const int16_t> samples) {
  std::lock_guard g(mu_);
  if (!start_ || finished_ || !error_) return;
  const uint64_t frames = samples.size() / kWavChannels;
  received_ += frames;
  fill(frames);
  if (error_) error_ = wav_.write(samples);
}

tazu::Status SoundRecorder::sync() {
  std::lock_guard g(mu_);
  if (!error_) return error_;
  if (finished_) return ok();
  return wav_.sync();
}

tazu::Status SoundRecorder::finish() {
  std::lock_guard g(mu_);
  if (finished_) return error_;
  finished_ = true;
  fill(0);
  // Closes even after an earlier failure, so the descriptor is always released.
  tazu::Status closed = wav_.close();
  if (error_ && !closed) error_ = closed;
  return error_;
}

uint64_t SoundRecorder::received() const {
  std::lock_guard g(mu_);
  return received_;
}

// True only once, on the first call after the file fills.
bool SoundRecorder::becameFull() {
  std::lock_guard g(mu_);
  if (fullSaid_ || !wav_.full()) return false;
  fullSaid_ = true;
  return true;
}

}  // namespace tazu::app
