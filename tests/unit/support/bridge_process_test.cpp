// The tests' own way of starting the program (tests/fakes/bridge_process.h),
// which every end-to-end test builds on: arguments passed as given, the
// chosen environment, output to files, the exit status, and ending it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fakes/bridge_process.h"
#include "support/fs.h"

namespace zd {
namespace {

using namespace std::chrono_literals;
using fakes::BridgeProcess;

TEST(BridgeProcessStart, ArgumentsArriveAsGivenAndTheStatusComesBack) {
  BridgeProcess::Options o;
  o.waitUntilServing = false;
  // Spaces and quotes in one argument: the program sees it whole.
  o.args = {"-achtergrond=ja \"en\" nee"};
  BridgeProcess b(o);
  EXPECT_EQ(b.waitExit(60s), 2);
  EXPECT_FALSE(b.running());
  EXPECT_NE(b.stderrText().find("invalid boolean value \"ja \"en\" nee\" for -achtergrond: parse error\n"),
            std::string::npos)
      << b.stderrText();
  EXPECT_EQ(b.stdoutText(), "");
}

TEST(BridgeProcessStart, ServesInItsDataFolderUntilKilled) {
  BridgeProcess b({});
  ASSERT_TRUE(b.running()) << b.stderrText();
  const auto status = b.get("/status.json");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find('{'), std::string::npos) << status.body;
  // KOVRA_ZENDOOR_DIR reached it: the log is in the folder the test chose.
  EXPECT_TRUE(BridgeProcess::waitFor([&] { return isRegularFile(b.dataDir() + "/zendoor.log"); }, 30s));
  b.kill();
  EXPECT_EQ(b.waitExit(10s), -1);  // ended from outside, no status of its own
  EXPECT_FALSE(b.running());
  EXPECT_FALSE(fakes::loopbackAccepts(std::stoi(b.uiAddr().substr(b.uiAddr().rfind(':') + 1))));
}

}  // namespace
}  // namespace zd
