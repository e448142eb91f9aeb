// The sway fixture and the Wayland test client together: sway comes up with
// its outputs where they were asked for, takes another one while running,
// and the client fills the output it appears on and reports what it gets.
#include "support/sway.h"

#include <gtest/gtest.h>

#include "support/wlclient.h"

namespace tazu::test {
namespace {

using namespace std::chrono_literals;

bool haveSway() { return haveProgram("sway") && haveProgram("swaymsg") && haveProgram("setpriv"); }

Json rectOf(const Json& outputs, const std::string& name) {
  for (const auto& o : outputs)
    if (o.value("name", "") == name && o.value("active", false)) return o["rect"];
  return Json();
}

TEST(SwayTest, OutputsAtStartAndWhileRunning) {
  if (!haveSway()) GTEST_SKIP() << "sway is not installed";
  Sway sway({{640, 480, 0, 0}, {320, 240, 640, 0}});
  Json list = sway.outputs();
  EXPECT_EQ(rectOf(list, "HEADLESS-1"), (Json{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}));
  EXPECT_EQ(rectOf(list, "HEADLESS-2"), (Json{{"x", 640}, {"y", 0}, {"width", 320}, {"height", 240}}));

  const std::string added = sway.addOutput({400, 300, 960, 0});
  EXPECT_EQ(added, "HEADLESS-3");
  EXPECT_EQ(rectOf(sway.outputs(), added), (Json{{"x", 960}, {"y", 0}, {"width", 400}, {"height", 300}}));
}

TEST(SwayTest, ClientFillsItsOutputAndTakesCopies) {
  if (!haveSway()) GTEST_SKIP() << "sway is not installed";
  Sway sway({{640, 480, 0, 0}});
  WlClient client(sway.clientEnv());
  ASSERT_TRUE(client.waitDrawn(640, 480, 30s)) << client.err();
  client.copy("grüße");
  EXPECT_FALSE(client.waitFor([](const Json& j) { return j.value("copied", "") == "grüße"; }, 30s).is_null());
}

}  // namespace
}  // namespace tazu::test
