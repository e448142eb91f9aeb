/*
 * Checks which spellings of an ID parse to the same nine digits and which are refused, then takes
 * a saved ID through a missing, a good, a damaged and a hand-edited file.
 */
#include "session/id.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace tazu::session {
namespace {

TEST(ParseID, Table) {
  struct Case {
    std::string in, want;  // want empty: "An ID is 9 digits"
  } cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {"123\u00a0456\u00a0789", "123456789"},
      {" 1-2 3\u00a04 56789 ", "123456789"},
      {"012345678", ""},
      {"12345678", ""},
      {"1234567890", ""},
      {"12345678a", ""},
      {"123\t456789", ""},
      {"123.456.789", ""},
      {"١٢٣٤٥٦٧٨٩", ""},  // other digits are not accepted
      {"", ""},
  };
  for (const auto& c : cases) {
    auto id = ParseID(c.in);
    if (c.want.empty()) {
      // Stops the test here, because the next line reads an error that a successful result does
      // not have.
      ASSERT_FALSE(id) << c.in;
      EXPECT_EQ(id.error().text(), "An ID is 9 digits");
    } else {
      EXPECT_EQ(id.value(), c.want) << c.in;
    }
  }
  EXPECT_TRUE(sameID("123 456 789", "123456789"));
  // Equal texts are not enough: neither side parses, so they are not the same ID.
  EXPECT_FALSE(sameID("", ""));
  EXPECT_FALSE(sameID("123456789", "123456788"));
}

TEST(SavedID, SaveLoadAndDamagedFile) {
  test::TempDir t;
  EXPECT_EQ(LoadID(t.path()), "");
  ASSERT_TRUE(SaveID(t.path(), "987654321"));
  EXPECT_EQ(test::slurp(t / "id.txt"), "987654321\n");
  EXPECT_EQ(LoadID(t.path()), "987654321");
  test::spit(t / "id.txt", "garbage\n");
  EXPECT_EQ(LoadID(t.path()), "");
  // Trimming takes off the line feed, which `ParseID` would refuse; `ParseID` then removes the
  // inner spaces.
  test::spit(t / "id.txt", "  123 456 789 \n");
  EXPECT_EQ(LoadID(t.path()), "123456789");
}

}  // namespace
}  // namespace tazu::session
