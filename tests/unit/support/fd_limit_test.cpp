// The descriptor budget: raising the soft limit and the servers' caps.
#include "support/fd_limit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/test_env.h"

namespace zd {
namespace {

TEST(FdLimit, CapLeavesTheReserveAndHalfTheRestFree) {
  struct Case {
    std::size_t limit, cap;
  };
  const Case cases[] = {
      {256, 32},       // usual for login agents on macOS
      {1024, 224},     // the Linux default
      {10240, 2048},   // capped
      {1000000, 2048},
      {160, 16},       // never below the floor
      {100, 16},
      {0, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionCap(c.limit), c.cap) << c.limit;
    if (c.limit >= kFdReserve + 4 * kMinConnectionCap) {
      // Both servers together stay at half of what the reserve leaves.
      EXPECT_LE(kFdReserve + 2 * connectionCap(c.limit) * 2, c.limit) << c.limit;
    }
  }
}

TEST(FdLimit, SoftLimitIsRaisedToTheHardLimit) {
  if (fakes::windowsSystem()) GTEST_SKIP() << "Windows has no descriptor limit (the next test)";
  unsigned long long soft = 0, hard = 0;
  ASSERT_TRUE(fakes::openFileLimits(soft, hard));
  if (hard != 0 && hard < 300) GTEST_SKIP() << "hard limit too low";
  ASSERT_TRUE(fakes::setOpenFileLimits(256, hard));
  ASSERT_EQ(fdLimit(), 256u);

  const std::size_t want = hard == 0 ? kFdCeiling : std::min<std::size_t>(static_cast<std::size_t>(hard), kFdCeiling);
  EXPECT_EQ(raiseFdLimit(), want);
  unsigned long long nowSoft = 0, nowHard = 0;
  ASSERT_TRUE(fakes::openFileLimits(nowSoft, nowHard));
  EXPECT_EQ(nowSoft, want);
  EXPECT_EQ(nowHard, hard);  // the hard limit is untouched

  // A soft limit already at the hard limit stays as it is.
  EXPECT_EQ(raiseFdLimit(), want);
  ASSERT_TRUE(fakes::setOpenFileLimits(soft, hard));
}

// Sockets on Windows are kernel handles, bounded by memory: the budget is the
// ceiling, and the caps follow from it.
TEST(FdLimit, WindowsBudgetIsTheCeiling) {
  unsigned long long soft = 0, hard = 0;
  if (fakes::openFileLimits(soft, hard)) GTEST_SKIP() << "this system has a descriptor limit (the test above)";
  EXPECT_EQ(fdLimit(), kFdCeiling);
  EXPECT_EQ(raiseFdLimit(), kFdCeiling);
  EXPECT_EQ(connectionCap(fdLimit()), 2048u);
}

}  // namespace
}  // namespace zd
