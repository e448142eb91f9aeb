/*
 * Exercises the pin table against real files in temporary directories, covering lookups, the exact
 * file format, load errors, failed writes and sharing. Two Pins objects on one path stand in for
 * two processes, since each has its own memory and they meet only in the file. Tests damage or
 * replace the file directly to see what a table keeps in memory and what it reads again.
 */
#include "peer/pins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/json.h"
#include "peer/crypto.h"
#include "support/tempdir.h"

namespace tazu::peer {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

// Generated afresh in each run, so tests may rely only on the two texts being different. They are
// pasted into expected JSON without escaping.
const std::string kA = Key::generate().Pub();
const std::string kB = Key::generate().Pub();

// A failed load is recorded here but does not stop the caller, which gets null and has to assert
// before using the pointer.
std::unique_ptr<Pins> load(const std::filesystem::path& p) {
  auto pins = LoadPins(p);
  EXPECT_TRUE(pins) << pins.error().text();
  return pins ? std::move(*pins) : nullptr;
}

TEST(Pins, MissingFileIsAnEmptyTable) {
  TempDir t;
  auto pins = load(t / "pins.json");
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->Check("123456789", kA));
  EXPECT_FALSE(pins->Known("123456789", kA));
  // An ID without a pin is not known under the empty key either, although Keep treats the two as
  // equal when it looks for a change.
  EXPECT_FALSE(pins->Known("123456789", ""));
  // Loading and looking up must not create the file; only Keep writes.
  EXPECT_FALSE(std::filesystem::exists(t / "pins.json"));
}

TEST(Pins, CheckKnownAndKeep) {
  TempDir t;
  auto pins = load(t / "pins.json");
  ASSERT_TRUE(pins);
  ASSERT_TRUE(pins->Keep("123456789", kA));
  EXPECT_TRUE(pins->Known("123456789", kA));
  EXPECT_TRUE(pins->Check("123456789", kA));
  auto changed = pins->Check("123456789", kB);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is(kKeyChanged));
  EXPECT_EQ(changed.error().text(), "this computer's key has changed");
  EXPECT_FALSE(pins->Known("123456789", kB));
  // Exact text comparison: no trimming, no case folding.
  EXPECT_FALSE(pins->Check("123456789", kA + " "));
  // IDs are matched as exact texts too, so the spaced form is a different ID.
  EXPECT_FALSE(pins->Known("123 456 789", kA));
  EXPECT_TRUE(pins->Check("987654321", kB));

  // A trusted change replaces the pin.
  ASSERT_TRUE(pins->Keep("123456789", kB));
  EXPECT_TRUE(pins->Known("123456789", kB));
  EXPECT_FALSE(pins->Check("123456789", kA));

  // Another process start reads the same table.
  auto again = load(t / "pins.json");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Known("123456789", kB));
}

TEST(PinsFile, ExactBytesSortedByID) {
  TempDir t;
  auto pins = load(t / "pins.json");
  ASSERT_TRUE(pins);
  // Inserted out of order on purpose. In byte order "100" precedes "100000002" because it is a
  // prefix of it, and "900000001" precedes "99" because '0' sorts before '9'.
  ASSERT_TRUE(pins->Keep("900000001", kA));
  ASSERT_TRUE(pins->Keep("100000002", kB));
  ASSERT_TRUE(pins->Keep("99", kA));   // byte order, not numeric order
  ASSERT_TRUE(pins->Keep("100", kB));
  EXPECT_EQ(slurp(t / "pins.json"),
            "{\n"
            "  \"100\": \"" + kB + "\",\n"
            "  \"100000002\": \"" + kB + "\",\n"
            "  \"900000001\": \"" + kA + "\",\n"
            "  \"99\": \"" + kA + "\"\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat((t / "pins.json").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PinsFile, KeepWritesOnlyWhenSomethingChanged) {
  TempDir t;
  auto pins = load(t / "pins.json");
  ASSERT_TRUE(pins);
  ASSERT_TRUE(pins->Keep("123456789", kA));
  // The same table laid out otherwise: a rewrite would change the bytes.
  const std::string marker = "{\"123456789\":\"" + kA + "\"}";
  spit(t / "pins.json", marker);
  // Keep reads the replaced file, finds the same key there and has nothing pending, so it returns
  // before the write.
  ASSERT_TRUE(pins->Keep("123456789", kA));
  EXPECT_EQ(slurp(t / "pins.json"), marker);
  ASSERT_TRUE(pins->Keep("555555555", ""));  // no key counts as the empty key
  EXPECT_EQ(slurp(t / "pins.json"), marker);
  // A real change rewrites the whole file, which also brings back the indented layout.
  ASSERT_TRUE(pins->Keep("123456789", kB));
  EXPECT_EQ(slurp(t / "pins.json"), "{\n  \"123456789\": \"" + kB + "\"\n}");
}

TEST(PinsFile, LoadTable) {
  struct Case {
    std::string file;
    std::string error;  // empty: loads; otherwise after "<path>: "
    size_t count;
  } cases[] = {
      {"{}", "", 0},
      {"  {\"1\":\"x\",\n\"2\": \"y\"}\n", "", 2},
      {"", "invalid JSON", 0},
      {"{\"123456789\": \"" + kA, "invalid JSON", 0},
      {"[\"123456789\"]", "not a JSON object", 0},
      {"null", "not a JSON object", 0},
      {"{\"123456789\": 5}", "the pin of \"123456789\" is not a string", 0},
      {"{\"a\\nb\": null}", "the pin of \"a\\nb\" is not a string", 0},
      {"{\"1\": {\"key\": \"x\"}}", "the pin of \"1\" is not a string", 0},
      {std::string(9u << 20, ' '), "file too large", 0},
  };
  // The last case is 9 MiB of spaces, over the 8 MiB read limit, so it is refused for its size
  // before any parsing.
  for (const auto& c : cases) {
    TempDir t;
    spit(t / "pins.json", c.file);
    auto pins = LoadPins(t / "pins.json");
    if (c.error.empty()) {
      ASSERT_TRUE(pins) << c.file << ": " << pins.error().text();
      size_t n = 0;
      // Counts pins through the public interface: Check with a key that matches neither entry
      // fails just for pinned IDs, so the file with "1" and "2" gives 2.
      for (const char* id : {"1", "2"}) n += !(*pins)->Check(id, "other").has_value();
      EXPECT_EQ(n, c.count) << c.file;
    } else {
      ASSERT_FALSE(pins) << c.file.substr(0, 60);
      EXPECT_EQ(pins.error().text(), (t / "pins.json").string() + ": " + c.error);
      // A refused file must keep its bytes, so that the user can still repair it.
      EXPECT_EQ(slurp(t / "pins.json"), c.file);
    }
  }
}

TEST(PinsFile, InterruptedWriteKeepsTheOldFile) {
  TempDir t;
  auto pins = load(t / "pins.json");
  ASSERT_TRUE(pins);
  ASSERT_TRUE(pins->Keep("111111111", kA));

  // Crash after ".new" was written: the old file loads.
  spit(t / "pins.json.new", "{\"111111111\": \"trunc");
  auto reloaded = load(t / "pins.json");
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->Known("111111111", kA));

  // The next Keep overwrites the stale ".new".
  ASSERT_TRUE(pins->Keep("222222222", kB));
  EXPECT_FALSE(std::filesystem::exists(t / "pins.json.new"));
  const std::string two = slurp(t / "pins.json");
  EXPECT_NE(two.find("222222222"), std::string::npos);

  // A write that fails: the error comes back, the file stays, memory keeps the pin.
  std::filesystem::create_directory(t / "pins.json.new");
  auto st = pins->Keep("333333333", kA);
  ASSERT_FALSE(st);
  EXPECT_EQ(slurp(t / "pins.json"), two);
  // The failed Keep left the pin in the table and in pending_, and the unchanged file gives
  // lookups no cause to read again.
  EXPECT_TRUE(pins->Known("333333333", kA));
  EXPECT_FALSE(pins->Check("333333333", kB));

  // The next Keep that can write takes the unwritten pin along.
  std::filesystem::remove(t / "pins.json.new");
  // This Keep reads the file, which lacks "333333333", lays the pending pin over it and writes
  // both.
  ASSERT_TRUE(pins->Keep("555555555", kB));
  auto back = load(t / "pins.json");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Known("333333333", kA));
  EXPECT_TRUE(back->Known("555555555", kB));
}

// Threads of two Pins on one file (two processes, as far as the file is
// concerned): every pin must reach the file.
TEST(PinsConcurrency, ParallelKeepsOfTwoTablesAllReachTheFile) {
  TempDir t;
  auto one = load(t / "pins.json");
  // Both tables load before the file exists and so start empty. Each can learn of the other's pins
  // only by reading the file again.
  auto two = load(t / "pins.json");
  ASSERT_TRUE(one && two);
  Pins* tables[] = {one.get(), two.get()};
  constexpr int kThreads = 6, kEach = 10;
  {
    // The jthreads join when this block ends, so all writes are finished before the file is
    // examined.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&tables, i] {
        // Even threads share the first table and odd ones the second, which tests the lock inside
        // one object as well as the lock on the file.
        Pins& pins = *tables[i % 2];
        for (int k = 0; k < kEach; ++k) {
          // IDs never collide while kEach stays at or below 1000: thread 2 at step 3 uses
          // 100002003.
          std::string id = std::to_string(100000000 + i * 1000 + k);
          ASSERT_TRUE(pins.Keep(id, k % 2 ? kA : kB));
          EXPECT_TRUE(pins.Known(id, k % 2 ? kA : kB));
        }
      });
  }
  auto j = parseJson(slurp(t / "pins.json"));
  ASSERT_TRUE(j);
  // 6 threads with 10 pins each must leave 60 entries; a lost update would leave fewer.
  EXPECT_EQ(j->size(), size_t(kThreads * kEach));
  auto back = load(t / "pins.json");
  ASSERT_TRUE(back);
  for (int i = 0; i < kThreads; ++i)
    for (int k = 0; k < kEach; ++k)
      EXPECT_TRUE(back->Known(std::to_string(100000000 + i * 1000 + k), k % 2 ? kA : kB));
}

TEST(PinsConcurrency, TablesSeeWhatAnotherProcessPinned) {
  TempDir t;
  auto a = load(t / "pins.json");
  auto b = load(t / "pins.json");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Keep("111111111", kA));
  // b was loaded while there was no file, so this lookup has to notice the new stamp and read.
  EXPECT_TRUE(b->Known("111111111", kA));
  EXPECT_TRUE(b->Check("111111111", kB).error().is(kKeyChanged));
  ASSERT_TRUE(b->Keep("222222222", kB));
  ASSERT_TRUE(a->Keep("333333333", kA));
  auto back = load(t / "pins.json");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Known("111111111", kA));
  EXPECT_TRUE(back->Known("222222222", kB));
  EXPECT_TRUE(back->Known("333333333", kA));

  // A file damaged meanwhile is left for the user: the pin stays in memory.
  spit(t / "pins.json", "{\"1");
  auto st = a->Keep("444444444", kB);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), (t / "pins.json").string() + ": invalid JSON");
  EXPECT_EQ(slurp(t / "pins.json"), "{\"1");
  // The refresh inside Known fails on the damaged text and leaves the table alone, so the pin is
  // still found.
  EXPECT_TRUE(a->Known("444444444", kB));

  // Once the file is whole again, the pin joins what is there.
  spit(t / "pins.json", "{\"555555555\": \"" + kA + "\"}");
  // Known now reads the repaired file and lays the pending pin over it, so pins from both sources
  // are visible before anything is written.
  EXPECT_TRUE(a->Known("444444444", kB));
  EXPECT_TRUE(a->Known("555555555", kA));
  // Saving this pin also writes out "444444444", which had been waiting since the failed Keep.
  ASSERT_TRUE(a->Keep("666666666", kA));
  auto whole = load(t / "pins.json");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->Known("444444444", kB));
  EXPECT_TRUE(whole->Known("555555555", kA));
  EXPECT_TRUE(whole->Known("666666666", kA));
}

}  // namespace
}  // namespace tazu::peer
