// Once a stream has seen a few pictures of one size, encoding and chunking
// further pictures allocates nothing: every buffer is kept and reused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "codec/encode.h"
#include "codec/sample_picture.h"

namespace {
// Counts operator new calls on the thread that asks for it.
thread_local bool counting = false;
std::atomic<int> allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tazu::codec {

// Test names show the codec by name.
[[maybe_unused]] static void PrintTo(Codec c, std::ostream* os) { *os << String(c); }

namespace {

class Allocations : public ::testing::TestWithParam<Codec> {};

TEST_P(Allocations, NonePerPictureAfterWarmUp) {
  FakeClock clock;
  Rate rate(clock);
  Stream stream(GetParam(), rate, clock);
  const auto base = sample::desktop(640, 360, 31);
  auto pic = base;
  auto frame = [&](int i) {
    clock.advance(34ms);
    sample::movingBox(pic, base, i);
    auto r = stream.Frame(pic, 0);
    ASSERT_TRUE(r) << r.error().text();
  };
  // Warm-up, including the key frame and still areas sent again sharp.
  for (int i = 0; i < 20; ++i) frame(i);
  stream.Key();  // a key frame is the largest output: let the buffers grow to it
  frame(20);
  frame(21);
  int before = allocations.load();
  counting = true;
  for (int i = 22; i < 32; ++i) frame(i);
  counting = false;
  EXPECT_EQ(allocations.load() - before, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Allocations,
                         ::testing::Values(Codec::Tiles, Codec::VP8, Codec::H264),
                         [](const auto& info) { return std::string(String(info.param)); });

}  // namespace
}  // namespace tazu::codec
