// The hand-off from the process the application launcher started: the decision
// (a table), the marker, and the detached child itself, started for real.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "autostart.h"
#include "fakes/bridge_process.h"
#include "fakes/test_env.h"
#include "handoff.h"

namespace zd {
namespace {

using namespace std::chrono_literals;
using fakes::readFile;

// Started as the hand-off child by the tests below, this program only writes
// what it inherited and ends, before any test runs.
const bool kChildReported = [] {
  const char* out = std::getenv("ZD_HANDOFF_REPORT");
  if (out == nullptr) return false;
  const char* marker = std::getenv(kHandOffMarker);
  if (FILE* f = std::fopen(out, "wb")) {
    std::fprintf(f, "%ld %ld %s\n", fakes::sessionId(), static_cast<long>(fakes::processId()),
                 marker ? marker : "-");
    std::fclose(f);
  }
  std::_Exit(0);
}();

TEST(HandOff, DecisionTable) {
  const std::string bundle = "/Applications/Kovra Zendoor.app/Contents/MacOS/Kovra Zendoor";
  struct Case {
    const char* name;
    LaunchFacts facts;
    bool want;
  };
  const Case cases[] = {
      {"opened from the Finder", {false, false, true, bundle}, true},
      {"from the mounted image", {false, false, true, "/Volumes/Kovra Zendoor/Kovra Zendoor.app/Contents/MacOS/x"}, true},
      {"login start", {true, false, true, bundle}, false},
      {"already handed off", {false, true, true, bundle}, false},
      {"from a shell", {false, false, false, bundle}, false},
      {"outside a bundle", {false, false, true, "/usr/local/bin/kovra-zendoor"}, false},
      {"a folder named like a bundle", {false, false, true, "/Users/a/x.app/kovra-zendoor"}, false},
      {"no path", {false, false, true, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldHandOff(c.facts), c.want) << c.name;
}

// ctest started this program, not the application launcher (on macOS: its
// parent is not launchd).
TEST(HandOff, ATestIsNotStartedByTheAppLauncher) { EXPECT_FALSE(startedByAppLauncher()); }

TEST(HandOff, MarkerIsTakenOnce) {
  fakes::setEnv(kHandOffMarker, "1");
  EXPECT_TRUE(takeHandOffMarker());
  EXPECT_FALSE(fakes::envIsSet(kHandOffMarker));
  EXPECT_FALSE(takeHandOffMarker());
  fakes::setEnv(kHandOffMarker, "");
  EXPECT_FALSE(takeHandOffMarker());
  EXPECT_FALSE(fakes::envIsSet(kHandOffMarker));
}

// The child is this very program (handOff starts the program path the system
// reported), in a session of its own, with the marker set once.
TEST(HandOff, ChildRunsInItsOwnSessionWithTheMarker) {
  fakes::TempDir t;
  const std::string report = t / "report";
  fakes::setEnv("ZD_HANDOFF_REPORT", report);
  fakes::setEnv(kHandOffMarker, "stale");  // replaced, never passed twice
  std::string self;
  ASSERT_FALSE(programPath(self));
  pid_t pid = -1;
  Error e = spawnDetached(self, {self, "--gtest_list_tests"}, &pid);
  fakes::unsetEnv("ZD_HANDOFF_REPORT");
  fakes::unsetEnv(kHandOffMarker);
  ASSERT_FALSE(e) << e.text();
  const int status = fakes::waitProcess(pid);
  // Windows keeps no status of a process that ended before the wait began.
  if (!fakes::windowsSystem()) {
    ASSERT_EQ(status, 0);
  }
  ASSERT_TRUE(fakes::BridgeProcess::waitFor([&] { return readFile(report).ends_with("\n"); }, 20s));
  long sid = 0, childPid = 0;
  char marker[16] = {};
  ASSERT_EQ(std::sscanf(readFile(report).c_str(), "%ld %ld %15s", &sid, &childPid, marker), 3) << readFile(report);
  EXPECT_EQ(childPid, pid);
  if (!fakes::windowsSystem()) {  // sessions are POSIX's
    EXPECT_EQ(sid, pid) << "the child leads a new session";
    EXPECT_NE(sid, fakes::sessionId());
  }
  EXPECT_STREQ(marker, "1");
}

TEST(HandOff, HandOffStartsThisProgram) {
  fakes::TempDir t;
  const std::string report = t / "report";
  fakes::setEnv("ZD_HANDOFF_REPORT", report);
  Error e = handOff({"kovra-zendoor", "--gtest_list_tests"});
  fakes::unsetEnv("ZD_HANDOFF_REPORT");
  ASSERT_FALSE(e) << e.text();
  // The child is not waited for by handOff; it reports and ends at once.
  ASSERT_TRUE(fakes::BridgeProcess::waitFor([&] { return readFile(report).ends_with(" 1\n"); }, 20s))
      << readFile(report);
  fakes::reapChild();  // this program's only child
}

TEST(HandOff, ArgumentsArePassedAsGiven) {
  if (fakes::windowsSystem()) GTEST_SKIP() << "the arguments are read back by /bin/sh";
  fakes::TempDir t;
  const std::string out = t / "args";
  pid_t pid = -1;
  const std::vector<std::string> args = {"sh", "-c", "printf '%s|' \"$@\" > '" + out + "'", "sh",
                                         "-achtergrond", "met spatie", "\"aanhalingstekens\"", ""};
  ASSERT_FALSE(spawnDetached("/bin/sh", args, &pid));
  ASSERT_EQ(fakes::waitProcess(pid), 0);
  EXPECT_EQ(readFile(out), "-achtergrond|met spatie|\"aanhalingstekens\"||");
}

TEST(HandOff, MissingProgramIsAnError) {
  pid_t pid = -1;
  Error e = spawnDetached("/nonexistent/kovra-zendoor", {"kovra-zendoor"}, &pid);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("/nonexistent/kovra-zendoor"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace zd
