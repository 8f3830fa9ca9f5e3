// The descriptor budget: raising the soft limit and the servers' caps.
#include "support/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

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
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 300) GTEST_SKIP() << "hard limit too low";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(fdLimit(), 256u);

  const std::size_t want = before.rlim_max == RLIM_INFINITY
                               ? kFdCeiling
                               : std::min<std::size_t>(static_cast<std::size_t>(before.rlim_max), kFdCeiling);
  EXPECT_EQ(raiseFdLimit(), want);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, static_cast<rlim_t>(want));
  EXPECT_EQ(now.rlim_max, before.rlim_max);  // the hard limit is untouched

  // A soft limit already at the hard limit stays as it is.
  EXPECT_EQ(raiseFdLimit(), want);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace zd
