// The sound recording: the WAV file's bytes and sizes, its temporary name,
// its size limit, and silence keeping the recording on its clock.
#include "app/wav.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "support/tempdir.h"

namespace tazu::app {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The samples of a file, after checking that its header describes 48 kHz
// stereo 16-bit PCM and sizes that match the file's length.
std::vector<int16_t> samplesOf(const fs::path& p) {
  const std::string f = slurp(p);
  EXPECT_GE(f.size(), 44u);
  if (f.size() < 44) return {};
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(f, 4), f.size() - 8);
  EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(f.substr(16, 20), std::string("\x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0", 20));
  EXPECT_EQ(f.substr(36, 4), "data");
  EXPECT_EQ(le32(f, 40), f.size() - 44);
  std::vector<int16_t> s((f.size() - 44) / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(f[44 + 2 * i]) | static_cast<uint8_t>(f[45 + 2 * i]) << 8);
  return s;
}

TEST(Wav, HeaderBytes) {
  const auto h = wavHeader(3840);
  const std::string want("RIFF\x24\x0f\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0data\0\x0f\0\0",
                         44);
  EXPECT_EQ(std::string(h.begin(), h.end()), want);
  // The largest file whose RIFF size still fits.
  const auto full = wavHeader(static_cast<uint32_t>(kMaxWavData));
  EXPECT_EQ(full[4] | full[5] << 8 | full[6] << 16 | static_cast<uint32_t>(full[7]) << 24, 0xFFFFFFFCu);
}

TEST(Wav, WrittenUnderATemporaryNameUntilKept) {
  TempDir dir;
  const fs::path out = dir / "out.wav";
  spit(out, "an earlier recording");
  {
    // Never kept (the session was not allowed): the earlier file stays and
    // nothing else is left behind.
    auto w = WavWriter::Create(out);
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE((*w)->write(std::vector<int16_t>{1, 2}));
  }
  EXPECT_EQ(slurp(out), "an earlier recording");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto w = WavWriter::Create(out);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->keep());
  EXPECT_TRUE(samplesOf(out).empty());  // valid from the start
  ASSERT_TRUE((*w)->write(std::vector<int16_t>{-32768, 32767, 1, -1, 7}));  // the odd value is no frame
  ASSERT_TRUE((*w)->silence(2));
  ASSERT_TRUE((*w)->write(std::vector<int16_t>{5, 6}));
  // As a process killed after a sync leaves it.
  ASSERT_TRUE((*w)->sync());
  EXPECT_EQ(samplesOf(out), (std::vector<int16_t>{-32768, 32767, 1, -1, 0, 0, 0, 0, 5, 6}));
  EXPECT_EQ((*w)->frames(), 5u);
  ASSERT_TRUE((*w)->close());
  ASSERT_TRUE((*w)->close());
  EXPECT_EQ(samplesOf(out).size(), 10u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Wav, StopsAtItsSizeLimit) {
  TempDir dir;
  auto w = WavWriter::Create(dir / "full.wav", 4 * 5 + 3);  // room for 5 frames
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->keep());
  ASSERT_TRUE((*w)->write(std::vector<int16_t>{1, 1, 2, 2, 3, 3}));
  EXPECT_FALSE((*w)->full());
  ASSERT_TRUE((*w)->silence(1));
  ASSERT_TRUE((*w)->write(std::vector<int16_t>{4, 4, 5, 5, 6, 6}));
  EXPECT_TRUE((*w)->full());
  ASSERT_TRUE((*w)->silence(100));
  ASSERT_TRUE((*w)->close());
  EXPECT_EQ(samplesOf(dir / "full.wav"), (std::vector<int16_t>{1, 1, 2, 2, 3, 3, 0, 0, 4, 4}));
}

TEST(Wav, FilesThatCantBeWritten) {
  TempDir dir;
  fs::create_directory(dir / "folder.wav");
  struct Case {
    fs::path path;
    std::string says;
  };
  std::vector<Case> cases = {
      {dir / "missing" / "out.wav", "create " + (dir / "missing" / "out.wav").string() + ": No such file or directory"},
      {dir / "folder.wav", (dir / "folder.wav").string() + " is a folder; give a file name."},
  };
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0500);
    cases.push_back({dir / "locked" / "out.wav", "create " + (dir / "locked" / "out.wav").string() + ": Permission denied"});
  }
  for (const auto& c : cases) {
    auto w = WavWriter::Create(c.path);
    ASSERT_FALSE(w) << c.path;
    EXPECT_EQ(w.error().text(), c.says);
  }
}

// ------------------------------------------------------------------ keeping time

// A disk that fills up while recording (a file size limit stands in for
// it): the error is kept and returned, and the file stays whole, its header
// counting only the samples that reached it.
TEST(SoundRecorder, AWriteErrorLeavesAWholeFile) {
  TempDir dir;
  FakeClock clock;
  auto w = WavWriter::Create(dir / "rec.wav");
  ASSERT_TRUE(w);
  SoundRecorder rec(**w, clock);
  ASSERT_TRUE(rec.start());
  const std::vector<int16_t> first(960 * 2, 100), second(960 * 2, 200);
  clock.advance(20ms);
  rec.add(first);
  ASSERT_TRUE(rec.sync());

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 44 + 960 * 4 + 1000;  // room for a quarter of the next block
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  clock.advance(20ms);
  rec.add(second);
  auto synced = rec.sync();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text(), "write " + (dir / "rec.wav").string() + ": File too large");
  clock.advance(20ms);
  rec.add(second);  // nothing more is written after a failure
  auto finished = rec.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), synced.error().text());
  EXPECT_EQ(samplesOf(dir / "rec.wav"), first);
}

// A block of 20 ms whose samples all hold `mark`.
std::vector<int16_t> block(int16_t mark) { return std::vector<int16_t>(960 * 2, mark); }

// Where each mark's first frame lies in the file, in milliseconds.
std::map<int16_t, uint64_t> placed(const std::vector<int16_t>& s) {
  std::map<int16_t, uint64_t> at;
  for (size_t i = 0; i < s.size(); i += 2)
    if (s[i] != 0 && !at.contains(s[i])) at[s[i]] = i / 2 * 1000 / 48000;
  return at;
}

TEST(SoundRecorder, SilenceKeepsTheRecordingOnItsClock) {
  struct Step {
    int atMs;  // when the block arrives (or, with mark 0, when the recording ends)
    int16_t mark;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::map<int16_t, uint64_t> placed;  // each block's place in the file, ms
    uint64_t lengthMs;
  };
  const std::vector<Case> cases = {
      {"steady blocks after a short start are not moved",
       {{60, 1}, {80, 2}, {100, 3}, {120, 0}},
       {{1, 0}, {2, 20}, {3, 40}},
       60},
      {"a pause in what arrives becomes silence",
       {{20, 1}, {40, 2}, {1040, 3}, {1060, 4}, {1060, 0}},
       {{1, 0}, {2, 20}, {3, 1020}, {4, 1040}},
       1060},
      {"nothing at first: the sound starts where it came",
       {{3000, 1}, {3020, 2}, {3020, 0}},
       {{1, 2980}, {2, 3000}},
       3020},
      {"late blocks within the slack are not moved; a burst is kept whole",
       {{20, 1}, {190, 2}, {191, 3}, {192, 4}, {200, 0}},
       {{1, 0}, {2, 20}, {3, 40}, {4, 60}},
       80},
      {"a silent end lasts until the recording ends",
       {{20, 1}, {2000, 0}},
       {{1, 0}},
       2000},
      {"no sound at all: silence as long as the recording",
       {{1500, 0}},
       {},
       1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    auto w = WavWriter::Create(dir / "rec.wav");
    ASSERT_TRUE(w);
    SoundRecorder rec(**w, clock);
    rec.add(block(99));  // before the start: not recorded
    ASSERT_TRUE(rec.start());
    const Instant t0 = clock.now();
    uint64_t blocks = 0;
    for (const auto& s : c.steps) {
      clock.advance(t0 + std::chrono::milliseconds(s.atMs) - clock.now());
      if (s.mark == 0) break;
      rec.add(block(s.mark));
      ++blocks;
      ASSERT_TRUE(rec.sync());
    }
    ASSERT_TRUE(rec.finish());
    rec.add(block(98));  // after the end: not recorded
    EXPECT_EQ(rec.received(), blocks * 960);
    const auto s = samplesOf(dir / "rec.wav");
    EXPECT_EQ(placed(s), c.placed);
    EXPECT_EQ(s.size() / 2 * 1000 / 48000, c.lengthMs);
  }
}

TEST(SoundRecorder, SaysOnceThatTheFileIsFull) {
  TempDir dir;
  FakeClock clock;
  auto w = WavWriter::Create(dir / "rec.wav", 3 * 960 * 4);
  ASSERT_TRUE(w);
  SoundRecorder rec(**w, clock);
  ASSERT_TRUE(rec.start());
  for (int16_t i = 1; i <= 5; ++i) {
    clock.advance(20ms);
    rec.add(block(i));
    EXPECT_EQ(rec.becameFull(), i == 3) << i;
  }
  clock.advance(10s);
  ASSERT_TRUE(rec.finish());
  EXPECT_EQ(placed(samplesOf(dir / "rec.wav")), (std::map<int16_t, uint64_t>{{1, 0}, {2, 20}, {3, 40}}));
}

}  // namespace
}  // namespace tazu::app
