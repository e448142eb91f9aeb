/*
 * Checks Clean against a table of inputs, then the log's order and times, then the JSON form of a
 * message. The log and JSON tests set a FakeClock themselves, so times can be compared exactly.
 */
#include "chat/chat.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"

namespace tazu::chat {
namespace {

// n counts copies, not bytes: 4000 copies of a two-byte character make 8000 bytes but still 4000
// code points.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Clean, Table) {
  struct Case {
    std::string in;
    std::string want;  // the cleaned line, or the error text
    bool ok;
  } cases[] = {
      {"hello", "hello", true},
      {"  \n\thello\r\n  ", "hello", true},
      {"two  words\ninside", "two  words\ninside", true},  // only the ends are trimmed
      {"\u00a0\u3000\u2003hi\u2029\u0085", "hi", true},      // Unicode white space
      {"he\xffl\xc3lo", "hello", true},                      // invalid bytes removed
      {"\xe2\x82 caf\xc3\xa9 \xed\xa0\x80", "caf\u00e9", true},  // cut sequence, surrogate
      {"\u200bzero-width", "\u200bzero-width", true},        // not white space
      {"", std::string(kEmptyMessage), false},
      {"   \n\t ", std::string(kEmptyMessage), false},
      {" \xff\xfe ", std::string(kEmptyMessage), false},
      {"\u00a0\u3000", std::string(kEmptyMessage), false},
      {repeat("a", 4000), repeat("a", 4000), true},
      {repeat("\u00e9", 4000), repeat("\u00e9", 4000), true},  // counted in code points
      {repeat("\U0001F600", 4000), repeat("\U0001F600", 4000), true},
      {"  " + repeat("a", 4000) + "\n", repeat("a", 4000), true},  // length after trimming
      {repeat("a", 4000) + "\xff\xff", repeat("a", 4000), true},   // and after repair
      {repeat("a", 4001), std::string(kTooLong), false},
      {repeat("\u00e9", 4001), std::string(kTooLong), false},
  };
  for (const auto& c : cases) {
    auto got = Clean(c.in);
    if (c.ok) {
      // ASSERT rather than EXPECT: a failed result holds no value, so the test has to stop before
      // *got is read.
      ASSERT_TRUE(got) << quote(c.in) << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << quote(c.in);
      EXPECT_TRUE(validUtf8(*got));
    } else {
      ASSERT_FALSE(got) << quote(c.in);
      EXPECT_EQ(got.error().text(), c.want) << quote(c.in);
    }
  }
  // The table compares with the constants themselves and would accept a changed wording; these two
  // checks pin the exact sentences.
  EXPECT_EQ(kTooLong, "The message is too long.");
  EXPECT_EQ(kEmptyMessage, "chat: empty message");
}

TEST(Log, KeepsLinesInOrderWithTheirTimes) {
  FakeClock clock;
  Log log(clock);
  EXPECT_TRUE(log.List().empty());
  Message a = log.Add(true, "hi");
  // Moved by hand instead of sleeping, so the two stamps differ by exactly 1500 ms.
  clock.setWall(clock.wall() + std::chrono::milliseconds(1500));
  Message b = log.Add(false, "hello back");
  EXPECT_EQ(a.Mine, true);
  EXPECT_EQ(b.At - a.At, std::chrono::milliseconds(1500));
  auto list = log.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  // List hands out a copy.
  list.clear();
  EXPECT_EQ(log.List().size(), 2u);
}

TEST(Message, Json) {
  FakeClock clock;
  // A quarter second past a whole one: written as .25 or .250, the fraction contains the ".25"
  // searched for below.
  clock.setWall(WallTime(std::chrono::seconds(1798794000)) + std::chrono::milliseconds(250));
  Log log(clock);
  Json j = toJson(log.Add(false, "caf\u00e9"));
  ASSERT_EQ(j.size(), 3u);
  // Walks the keys in the order toJson sets them; sorted keys would begin with "at" and fail here.
  auto it = j.begin();
  EXPECT_EQ(it.key(), "mine");
  EXPECT_EQ(it->get<bool>(), false);
  EXPECT_EQ((++it).key(), "text");
  EXPECT_EQ(it->get<std::string>(), "caf\u00e9");
  EXPECT_EQ((++it).key(), "at");
  std::string at = it->get<std::string>();
  EXPECT_NE(at.find(".25"), std::string::npos) << at;  // fractional seconds
  // Parsing the text back shows that formatting kept the full time, including the 250 ms.
  EXPECT_EQ(parseRFC3339(at).value(), clock.wall());
}

}  // namespace
}  // namespace tazu::chat
