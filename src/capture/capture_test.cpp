// Monitor records and their order; no display needed.
#include <gtest/gtest.h>

#include "capture/capture.h"

namespace tazu::capture {
namespace {

// The name is built from the ID so that a test can tell whether a record moved as a whole.
Display mon(std::string id, bool primary = false) {
  return {.ID = id, .Name = "n-" + id, .X = 0, .Y = 0, .Width = 10, .Height = 10, .Primary = primary};
}

std::vector<std::string> ids(const std::vector<Display>& list) {
  std::vector<std::string> out;
  for (auto& d : list) out.push_back(d.ID);
  return out;
}

// Compares the dumped text as well as the values, so a change in key order fails too. The negative
// x stands for a monitor left of the origin.
TEST(DisplayJson, KeysInOrderAndRoundTrip) {
  Display d{.ID = "DP-1", .Name = "Screen 2", .X = -1920, .Y = 0, .Width = 1920, .Height = 1080,
            .Primary = true};
  Json j = toJson(d);
  EXPECT_EQ(dumpCompact(j),
            R"({"id":"DP-1","name":"Screen 2","x":-1920,"y":0,"width":1920,"height":1080,"primary":true})");
  auto back = displayFromJson(j);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
  // Empty values are written too.
  EXPECT_EQ(dumpCompact(toJson(Display{})),
            R"({"id":"","name":"","x":0,"y":0,"width":0,"height":0,"primary":false})");
}

// Most cases give one bad key and leave out the rest, so they also rely on missing keys being
// accepted: {"width":-3} reaches the size check only because of that. 4294967296 is 2^32, which
// fits the 64-bit read but not an int.
TEST(DisplayJson, BadInputIsRefused) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([1,2])", "capture: a display is not a JSON object"},
      {R"({"id":5})", "json: id is not a string"},
      {R"({"x":"1"})", "json: x is not an integer"},
      {R"({"width":1.5})", "json: width is not an integer"},
      {R"({"height":4294967296})", "json: height is out of range"},
      {R"({"width":-3})", "capture: a display has a negative size"},
      {R"({"primary":1})", "json: primary is not a boolean"},
  };
  for (auto& c : cases) {
    // The parse result is dereferenced unchecked, so every case must be well-formed JSON.
    auto r = displayFromJson(*parseJson(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(PrimaryFirst, MovesThePrimaryAndKeepsTheRestInOrder) {
  struct Case {
    std::vector<Display> in;
    std::vector<std::string> want;
  } cases[] = {
      {{mon("A"), mon("B", true)}, {"B", "A"}},
      {{mon("A"), mon("B"), mon("C", true), mon("D")}, {"C", "A", "B", "D"}},
      {{mon("A", true), mon("B")}, {"A", "B"}},
      {{mon("A"), mon("B")}, {"A", "B"}},                        // no primary: order kept
      {{mon("A"), mon("B", true), mon("C", true)}, {"B", "A", "C"}},  // the first primary wins
  };
  for (auto& c : cases) {
    auto r = primaryFirst(c.in);
    // Stops the test here on failure, since the lines below dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), c.want);
    // Names stay with their monitors.
    for (auto& d : *r) EXPECT_EQ(d.Name, "n-" + d.ID);
  }
}

// An empty list is an error, while a list without a primary, tested above, is not.
TEST(PrimaryFirst, EmptyListIsNoDisplay) {
  auto r = primaryFirst({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "capture: no display");
}

}  // namespace
}  // namespace tazu::capture
