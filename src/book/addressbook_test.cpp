/*
 * Drives Book through real files in a temporary folder, with a pinned time zone and a fake clock
 * so that the written text can be predicted. The tests change a Book and then compare the file's
 * text, or open a second Book on the same folder to see what reached the disk. Others put a file
 * there by hand first, be it valid, damaged or full, or make the write fail by blocking the
 * temporary name. The lower-casing that sorts the entries is tested on its own, without the
 * fixture.
 */
#include "book/addressbook.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "book/lower.h"
#include "support/tempdir.h"

namespace tazu::book {
namespace {

using namespace std::chrono;
using test::slurp;
using test::spit;
using test::TempDir;

// Times are written in local time: pin the zone so the bytes are known.
class BookTest : public ::testing::Test {
 protected:
  // The rule gives UTC+1 in winter and UTC+2 from the last Sunday in March to the last Sunday in
  // October, so stamps from January end in +01:00 and those from June in +02:00. localtime_r need
  // not look at TZ again by itself, hence the tzset call.
  void SetUp() override {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // Each call loads the file into a new Book, so a second call shows what is on disk and not what
  // the first Book holds in memory. On failure it records the error and returns null, which is why
  // callers assert the pointer before using it.
  std::unique_ptr<Book> open() {
    auto b = Book::Open(dir.path(), clock);
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::move(*b) : nullptr;
  }
  std::filesystem::path file() const { return dir / "book.json"; }

  TempDir dir;
  FakeClock clock;  // 2026-01-01 00:00:00 UTC
};

const WallTime kNewYear = sys_days{2026y / January / 1};

std::vector<std::string> names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Name);
  return out;
}

TEST_F(BookTest, MissingFileIsAnEmptyBook) {
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Entries().empty());
  EXPECT_TRUE(b->Recent().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(BookTest, ExactBytes) {
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Add("123456789", "  Alice  "));
  // 1.50025 seconds later: the second entry's stamp becomes 01:00:01.50025 in local time.
  clock.advance(1500ms + 250us);
  ASSERT_TRUE(b->Add("987654321", "Bob"));
  // 180 days after 1 January is 30 June, which is summer time. The empty name is filled with Bob
  // from the entry, whose last moves to the session's end.
  ASSERT_TRUE(b->Ended({"987654321", "", true, kNewYear + hours(24 * 180), kNewYear + hours(24 * 180) + 123456789ns}));
  // This ID was not saved, so the session shows up in the recent list alone. Its name checks that
  // quotes are escaped and that ë is written as it is.
  ASSERT_TRUE(b->Ended({"555555555", "Zoë \"Z\"", false, kNewYear, kNewYear + 90s}));
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": \"123456789\",\n"
            "      \"name\": \"Alice\",\n"
            "      \"added\": \"2026-01-01T01:00:00+01:00\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"987654321\",\n"
            "      \"name\": \"Bob\",\n"
            "      \"added\": \"2026-01-01T01:00:01.50025+01:00\",\n"
            "      \"last\": \"2026-06-30T02:00:00.123456789+02:00\"\n"
            "    }\n"
            "  ],\n"
            "  \"recent\": [\n"
            "    {\n"
            "      \"id\": \"555555555\",\n"
            "      \"name\": \"Zoë \\\"Z\\\"\",\n"
            "      \"viewer\": false,\n"
            "      \"started\": \"2026-01-01T01:00:00+01:00\",\n"
            "      \"ended\": \"2026-01-01T01:01:30+01:00\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"987654321\",\n"
            "      \"name\": \"Bob\",\n"
            "      \"viewer\": true,\n"
            "      \"started\": \"2026-06-30T02:00:00+02:00\",\n"
            "      \"ended\": \"2026-06-30T02:00:00.123456789+02:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(b->ClearRecent());
  ASSERT_TRUE(b->Remove("123456789"));
  ASSERT_TRUE(b->Remove("987654321"));
  EXPECT_EQ(slurp(file()), "{\n  \"entries\": [],\n  \"recent\": []\n}");
}

TEST_F(BookTest, WhatIsWrittenLoadsBackAlike) {
  auto b = open();
  ASSERT_TRUE(b);
  // An odd number of nanoseconds shows up any rounding on the way to the file and back.
  clock.advance(777ns);
  ASSERT_TRUE(b->Add("123456789", "Alice"));
  ASSERT_TRUE(b->Ended({"123456789", "", false, kNewYear - 10min, kNewYear + 1ns}));
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Entries(), b->Entries());
  EXPECT_EQ(again->Recent(), b->Recent());
  ASSERT_TRUE(again->Entries()[0].Last);
  EXPECT_EQ(*again->Entries()[0].Last, kNewYear + 1ns);
  EXPECT_EQ(again->Entries()[0].Added, kNewYear + 777ns);
}

TEST_F(BookTest, ReadsFilesItDidNotWrite) {
  spit(file(), R"({
    "entries": [
      {"id": "111111111", "name": "Old", "added": "2025-03-04T05:06:07Z", "last": "0001-01-01T00:00:00Z"},
      {"id": "222222222", "name": "Null last", "added": "2025-03-04T10:36:07.5+05:30", "last": null},
      {"id": "333333333", "name": "Has last", "added": "2025-03-04T05:06:07-00:00", "last": "2025-05-01T00:00:00Z", "extra": 1}
    ],
    "recent": null,
    "unknown": {"a": [1, 2]}
  })");
  auto b = open();
  ASSERT_TRUE(b);
  auto es = b->Entries();
  ASSERT_EQ(es.size(), 3u);
  // Sorted by name, the entries come out in the reverse of their order in the file.
  EXPECT_EQ(es[0].Name, "Has last");
  EXPECT_EQ(es[1].Name, "Null last");
  EXPECT_EQ(es[2].Name, "Old");
  EXPECT_FALSE(es[2].Last);  // the zero time counts as unset
  EXPECT_FALSE(es[1].Last);
  ASSERT_TRUE(es[0].Last);
  EXPECT_EQ(*es[0].Last, WallTime(sys_days{2025y / May / 1}));
  // 10:36:07.5 at +05:30 is 05:06:07.5 in UTC.
  EXPECT_EQ(es[1].Added, WallTime(sys_days{2025y / March / 4} + 5h + 6min + 7500ms));
  EXPECT_TRUE(b->Recent().empty());

  // Rewritten without "last" where it was unset.
  ASSERT_TRUE(b->ClearRecent());
  // Here the index follows the file's order, which is not sorted: 0 is "Old", 1 is "Null last" and
  // 2 is "Has last".
  auto j = parseJson(slurp(file()));
  ASSERT_TRUE(j);
  EXPECT_FALSE((*j)["entries"][0].contains("last"));
  EXPECT_FALSE((*j)["entries"][1].contains("last"));
  EXPECT_EQ((*j)["entries"][2]["last"], "2025-05-01T02:00:00+02:00");

  // Absent members keep their zero values; a zero "added" is written back as year 1.
  spit(file(), R"({"entries": [{"id": "444444444"}], "recent": [{"id": "1"}]})");
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Entries().size(), 1u);
  EXPECT_EQ(c->Entries()[0].Added, kZeroTime);
  EXPECT_EQ(c->Recent()[0], (Recent{"1", "", false, kZeroTime, kZeroTime}));
  // No entry has this ID, but the call still rewrites the file, and that is what the next lines
  // look at.
  ASSERT_TRUE(c->Remove("nothing"));
  EXPECT_NE(slurp(file()).find("\"added\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(slurp(file()).find("\"started\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

TEST_F(BookTest, DamagedFilesFailNamingTheFileAndAreKept) {
  // Month 13 has the right shape and fails only at the calendar check; the stamp with a space
  // instead of T fails at the shape. The last case is 9 MiB of line feeds, over the 8 MiB limit,
  // so it is refused for its size before any parsing.
  struct Case {
    std::string file;
    std::string error;  // after "<path>: "
  } cases[] = {
      {"", "invalid JSON"},
      {R"({"entries": [{"id": "123456789", "na)", "invalid JSON"},
      {"[]", "not a JSON object"},
      {R"({"entries": {}})", "entries is not a list"},
      {R"({"recent": "none"})", "recent is not a list"},
      {R"({"entries": [7]})", "entries[0]: not an object"},
      {R"({"entries": [{"id": "1"}, {"id": 2}]})", "entries[1]: id is not a string"},
      {R"({"entries": [{"name": ["x"]}]})", "entries[0]: name is not a string"},
      {R"({"entries": [{"added": "yesterday"}]})", "entries[0]: added is not a time"},
      {R"({"entries": [{"added": 1700000000}]})", "entries[0]: added is not a time"},
      {R"({"entries": [{"last": "2026-13-01T00:00:00Z"}]})", "entries[0]: last is not a time"},
      {R"({"recent": [{"viewer": "yes"}]})", "recent[0]: viewer is not a boolean"},
      {R"({"recent": [{"ended": "2026-01-01 00:00:00"}]})", "recent[0]: ended is not a time"},
      {std::string(9u << 20, '\n'), "file too large"},
  };
  for (const auto& c : cases) {
    spit(file(), c.file);
    auto b = Book::Open(dir.path(), clock);
    ASSERT_FALSE(b) << c.file.substr(0, 60);
    EXPECT_EQ(b.error().text(), file().string() + ": " + c.error) << c.file.substr(0, 60);
    EXPECT_EQ(slurp(file()), c.file);
  }
}

TEST_F(BookTest, AddCleansNames) {
  auto b = open();
  ASSERT_TRUE(b);
  // Alternating two-byte letters: 64 code points are 128 bytes, so a cut counted in bytes would
  // give another result.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += (i % 2 ? "é" : "ж");
  // The literal of the last case is split because \xffb would be read as a single escape, with the
  // b as part of the number.
  struct Case {
    std::string id, name, want;
  } cases[] = {
      {"100000001", "   ", "100000001"},
      {"100000002", "", "100000002"},
      {"100000003", "\u00a0 Desk \u3000\t", "Desk"},
      {"100000004", seventy, std::string(firstCodePoints(seventy, 64))},
      {"100000005", std::string(70, 'x'), std::string(64, 'x')},
      {"100000006", "a\xff" "b", "ab"},
  };
  for (const auto& c : cases) ASSERT_TRUE(b->Add(c.id, c.name));
  auto es = b->Entries();
  for (const auto& c : cases) {
    auto it = std::find_if(es.begin(), es.end(), [&](const Entry& e) { return e.ID == c.id; });
    ASSERT_NE(it, es.end());
    EXPECT_EQ(it->Name, c.want) << c.id;
    EXPECT_FALSE(it->Last);
  }
  EXPECT_EQ(codePoints(cases[3].want), 64u);
}

TEST_F(BookTest, AddOfASavedIDRenamesItEvenWhenFull) {
  // Fills the file to the limit in one go instead of through 500 saves. Entry 7 is the one renamed
  // later: it was added seven hours before the new year and is the only one with a last session.
  std::vector<Entry> full;
  for (int i = 0; i < 500; ++i)
    full.push_back({std::to_string(100000000 + i), "pc " + std::to_string(i), kNewYear - hours(i),
                    i == 7 ? std::optional(kNewYear - 1s) : std::nullopt});
  spit(file(), encodeBook(full, {}));
  auto b = open();
  ASSERT_TRUE(b);

  auto st = b->Add("999999999", "one too many");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kBookFull));
  EXPECT_EQ(st.error().text(), "The address book is full.");
  EXPECT_EQ(b->Entries().size(), 500u);
  EXPECT_EQ(slurp(file()), encodeBook(full, {}));  // nothing written

  // A day passes, so a rename that took the current time as added would be noticed.
  clock.advance(24h);
  ASSERT_TRUE(b->Add("100000007", "  Renamed "));
  auto es = b->Entries();
  ASSERT_EQ(es.size(), 500u);
  auto it = std::find_if(es.begin(), es.end(), [](const Entry& e) { return e.ID == "100000007"; });
  ASSERT_NE(it, es.end());
  EXPECT_EQ(it->Name, "Renamed");
  EXPECT_EQ(it->Added, kNewYear - 7h);
  EXPECT_EQ(it->Last, std::optional(kNewYear - 1s));

  // After a removal there is room again.
  ASSERT_TRUE(b->Remove("100000000"));
  ASSERT_TRUE(b->Add("999999999", "fits"));
  EXPECT_EQ(b->Entries().size(), 500u);
}

TEST_F(BookTest, EntriesAreSortedByLowerCasedName) {
  auto b = open();
  ASSERT_TRUE(b);
  // "alice" and "Alice", at index 2 and 10, are equal once lower-cased and must keep that order.
  // "éa" sorts before "Émile" only because É is lowered first; by raw bytes É comes before é.
  const char* added[] = {"carol", "Bob", "alice", "Émile", "éa", "Zed", "ΩMEGA", "αλφα",
                         "Борис", "анна", "Alice"};
  for (size_t i = 0; i < std::size(added); ++i)
    ASSERT_TRUE(b->Add(std::to_string(100000000 + i), added[i]));
  // Byte order of the lower-cased names: ASCII first, then Latin-1 letters,
  // Greek, Cyrillic; equal names in the order they were added.
  EXPECT_EQ(names(b->Entries()),
            (std::vector<std::string>{"alice", "Alice", "Bob", "carol", "Zed", "éa", "Émile",
                                      "αλφα", "ΩMEGA", "анна", "Борис"}));
  // The stored order is unchanged.
  auto j = parseJson(slurp(file()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["entries"][0]["name"], "carol");
  EXPECT_EQ((*j)["entries"][10]["name"], "Alice");
}

TEST(Lower, UnicodeLowerCase) {
  // İ becomes a plain i without a combining dot, and the titlecase ǅ becomes ǆ like its capital.
  // Bytes that are not UTF-8 pass through unchanged, while the valid letters around them are still
  // lowered.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz 019", "abc xyz 019"},
      {"ÀÉÎÕÜÇÑÅÆØÞ", "àéîõüçñåæøþ"},
      {"ŸĀĞŁŃŒŠŽĲ", "ÿāğłńœšžĳ"},
      {"İ", "i"},
      {"ẞ ß", "ß ß"},
      {"ǄǅǆƏȺ", "ǆǆǆəⱥ"},
      {"ẠẾỸ", "ạếỹ"},
      {"ΑΒΓΔΣΩΆΈΪΫ", "αβγδσωάέϊϋ"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευσ"},  // no final-sigma rule
      {"ἈὙ", "ἀὑ"},
      {"ЁЖЩЯЇЄЎҐӁ", "ёжщяїєўґӂ"},
      {"ԱՖ", "աֆ"},
      {"ＡＺ", "ａｚ"},
      {"\u212a\u2126", "kω"},  // Kelvin and Ohm signs
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},
      {"日本語 😀", "日本語 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.in), c.want) << c.in;
  // Every mapped code point maps to a lower-case letter that maps to itself.
  for (char32_t cp = 0; cp < 0x20000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char32_t l = lowerCodePoint(cp);
    // The cast prints the code point as a number; C++20 deletes the stream operator for char32_t.
    EXPECT_EQ(lowerCodePoint(l), l) << std::hex << uint32_t(cp);
  }
}

TEST_F(BookTest, RemoveDeletesEveryEntryWithTheID) {
  // Add renames an ID it already finds instead of adding it twice, so the duplicates have to be
  // written by hand.
  spit(file(), encodeBook({{"111111111", "a", kNewYear, {}},
                           {"222222222", "b", kNewYear, {}},
                           {"111111111", "c", kNewYear, {}},
                           {"333333333", "d", kNewYear, {}}},
                          {}));
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Remove("111111111"));
  EXPECT_EQ(names(b->Entries()), (std::vector<std::string>{"b", "d"}));
  auto j = parseJson(slurp(file()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["entries"].size(), 2u);
  // Exact comparison: a formatted ID is another ID.
  ASSERT_TRUE(b->Remove("222 222 222"));
  EXPECT_EQ(b->Entries().size(), 2u);
  // The file is written even when nothing was deleted.
  std::filesystem::remove(file());
  // The missing file is read as an empty book first, so the entries from before are not in the new
  // file.
  ASSERT_TRUE(b->Remove("999999999"));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(BookTest, EndedSessions) {
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Add("123456789", "Office"));
  ASSERT_TRUE(b->Add("222222222", "Home"));

  // A saved computer: its "last" moves; an empty name is taken from the entry.
  ASSERT_TRUE(b->Ended({"123456789", "", true, kNewYear, kNewYear + 1h}));
  ASSERT_TRUE(b->Ended({"123456789", "  Their name ", false, kNewYear + 2h, kNewYear + 3h}));
  // Not saved: recorded with an empty name.
  ASSERT_TRUE(b->Ended({"444444444", "", true, kNewYear, kNewYear + 4h}));

  auto rs = b->Recent();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0], (Recent{"444444444", "", true, kNewYear, kNewYear + 4h}));
  EXPECT_EQ(rs[1], (Recent{"123456789", "Their name", false, kNewYear + 2h, kNewYear + 3h}));
  EXPECT_EQ(rs[2], (Recent{"123456789", "Office", true, kNewYear, kNewYear + 1h}));
  for (const auto& e : b->Entries()) {
    if (e.ID == "123456789") {
      EXPECT_EQ(e.Last, std::optional(kNewYear + 3h));
      EXPECT_EQ(e.Name, "Office");
    } else {
      EXPECT_FALSE(e.Last);
    }
  }

  // 51 sessions: the newest 50 stay.
  for (int i = 0; i < 51; ++i)
    ASSERT_TRUE(b->Ended({std::to_string(300000000 + i), "n", true, kNewYear, kNewYear + seconds(i)}));
  // With the three from before there were 54 sessions; the cut drops those three and the first of
  // the loop, so 300000001 is the oldest left.
  rs = b->Recent();
  ASSERT_EQ(rs.size(), 50u);
  EXPECT_EQ(rs.front().ID, "300000050");
  EXPECT_EQ(rs.back().ID, "300000001");
  auto j = parseJson(slurp(file()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["recent"].size(), 50u);

  // Clearing the recent list keeps the entries.
  ASSERT_TRUE(b->ClearRecent());
  EXPECT_TRUE(b->Recent().empty());
  EXPECT_EQ(b->Entries().size(), 2u);
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Recent().empty());
  EXPECT_EQ(again->Entries().size(), 2u);
}

TEST_F(BookTest, InterruptedWriteKeepsTheOldFile) {
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Add("111111111", "first"));

  // Crash after ".new" was written: the old file loads.
  spit(dir / "book.json.new", "{\"entries\": [");
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(names(reopened->Entries()), std::vector<std::string>{"first"});

  // The next save overwrites the stale ".new".
  ASSERT_TRUE(b->Add("222222222", "second"));
  EXPECT_FALSE(std::filesystem::exists(dir / "book.json.new"));
  const std::string two = slurp(file());

  // A failing write: error back, old file whole, change kept in memory.
  std::filesystem::create_directory(dir / "book.json.new");
  // A directory now holds the temporary file's name, so the write cannot succeed.
  ASSERT_FALSE(b->Add("333333333", "third"));
  ASSERT_FALSE(b->Ended({"111111111", "", true, kNewYear, kNewYear}));
  EXPECT_EQ(slurp(file()), two);
  // Two entries came from the file; the third lives in memory only.
  EXPECT_EQ(b->Entries().size(), 3u);
  EXPECT_EQ(b->Recent().size(), 1u);
  std::filesystem::remove(dir / "book.json.new");
  // This write takes the queued changes along: "third" reaches the file, while the queued session
  // is replayed and then cleared.
  ASSERT_TRUE(b->ClearRecent());
  auto after = open();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Entries().size(), 3u);
}

// Threads of two Books on one folder (two processes, as far as the file is
// concerned): every change must reach the file.
TEST_F(BookTest, ConcurrentChangesOfTwoBooksAllReachTheFile) {
  auto one = open();
  auto two = open();
  ASSERT_TRUE(one && two);
  // Threads 0 and 2 share the first Book, 1 and 3 the second, so the mutex within a Book and the
  // file lock between the two are both put to work.
  Book* books[] = {one.get(), two.get()};
  // 40 entries and 40 sessions in all, below the limits of 500 and 50, so none may be missing at
  // the end.
  constexpr int kThreads = 4, kEach = 10;
  {
    // Leaving this block joins the threads, so all changes are done before the file is read again.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&books, i] {
        Book& b = *books[i % 2];
        for (int k = 0; k < kEach; ++k) {
          // The IDs do not collide: thread 3 ends with 100000309.
          std::string id = std::to_string(100000000 + i * 100 + k);
          ASSERT_TRUE(b.Add(id, "pc " + id));
          ASSERT_TRUE(b.Ended({id, "", i % 2 == 0, kNewYear, kNewYear + seconds(k)}));
          (void)b.Entries();
        }
      });
  }
  auto again = open();
  ASSERT_TRUE(again);
  auto es = again->Entries();
  ASSERT_EQ(es.size(), size_t(kThreads * kEach));
  for (const auto& e : es) {
    EXPECT_EQ(e.Name, "pc " + e.ID);
    EXPECT_TRUE(e.Last);
  }
  EXPECT_EQ(again->Recent().size(), size_t(kThreads * kEach));
  EXPECT_EQ(again->Recent(), one->Recent());
  EXPECT_EQ(again->Recent(), two->Recent());
}

TEST_F(BookTest, BooksSeeWhatAnotherProcessChanged) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Add("111111111", "Office"));
  ASSERT_TRUE(b->Add("222222222", "Home"));
  // "Home" was saved through b; a finds it because the file's stamp changed.
  EXPECT_EQ(names(a->Entries()), (std::vector<std::string>{"Home", "Office"}));
  ASSERT_TRUE(a->Ended({"222222222", "", true, kNewYear, kNewYear + seconds(5)}));
  ASSERT_TRUE(b->Remove("111111111"));
  ASSERT_EQ(a->Recent().size(), 1u);
  EXPECT_EQ(a->Recent()[0].Name, "Home");
  auto back = open();
  ASSERT_TRUE(back);
  EXPECT_EQ(names(back->Entries()), (std::vector<std::string>{"Home"}));
  EXPECT_EQ(back->Entries()[0].Last, kNewYear + seconds(5));
  EXPECT_EQ(back->Recent(), a->Recent());

  // A file damaged meanwhile is left for the user: the change stays in memory.
  spit(file(), "{\"entries\": 3}");
  // The reading before the change fails, so the change is applied in memory and queued, and the
  // damaged text is not overwritten.
  auto st = b->Add("333333333", "Lab");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), file().string() + ": entries is not a list");
  EXPECT_EQ(slurp(file()), "{\"entries\": 3}");
  // "Home" is from b's last good reading. Entries tries the file again, fails and keeps the lists,
  // with "Lab" in them.
  EXPECT_EQ(names(b->Entries()), (std::vector<std::string>{"Home", "Lab"}));
}

}  // namespace
}  // namespace tazu::book
