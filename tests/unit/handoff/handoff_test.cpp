// The hand-off from the process the application launcher started: the decision
// (a table), the marker, and the detached child itself, started for real.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "autostart.h"
#include "fakes/bridge_process.h"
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
  if (FILE* f = std::fopen(out, "w")) {
    std::fprintf(f, "%ld %ld %s\n", static_cast<long>(::getsid(0)), static_cast<long>(::getpid()),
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
  ::setenv(kHandOffMarker, "1", 1);
  EXPECT_TRUE(takeHandOffMarker());
  EXPECT_EQ(std::getenv(kHandOffMarker), nullptr);
  EXPECT_FALSE(takeHandOffMarker());
  ::setenv(kHandOffMarker, "", 1);
  EXPECT_FALSE(takeHandOffMarker());
  EXPECT_EQ(std::getenv(kHandOffMarker), nullptr);
}

int waitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child is this very program (handOff starts the program path the system
// reported), in a session of its own, with the marker set once.
TEST(HandOff, ChildRunsInItsOwnSessionWithTheMarker) {
  fakes::TempDir t;
  const std::string report = t / "report";
  ::setenv("ZD_HANDOFF_REPORT", report.c_str(), 1);
  ::setenv(kHandOffMarker, "stale", 1);  // replaced, never passed twice
  std::string self;
  ASSERT_FALSE(programPath(self));
  pid_t pid = -1;
  Error e = spawnDetached(self, {self, "--gtest_list_tests"}, &pid);
  ::unsetenv("ZD_HANDOFF_REPORT");
  ::unsetenv(kHandOffMarker);
  ASSERT_FALSE(e) << e.text();
  ASSERT_EQ(waitChild(pid), 0);
  long sid = 0, childPid = 0;
  char marker[16] = {};
  ASSERT_EQ(std::sscanf(readFile(report).c_str(), "%ld %ld %15s", &sid, &childPid, marker), 3) << readFile(report);
  EXPECT_EQ(childPid, pid);
  EXPECT_EQ(sid, pid) << "the child leads a new session";
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_STREQ(marker, "1");
}

TEST(HandOff, HandOffStartsThisProgram) {
  fakes::TempDir t;
  const std::string report = t / "report";
  ::setenv("ZD_HANDOFF_REPORT", report.c_str(), 1);
  Error e = handOff({"kovra-zendoor", "--gtest_list_tests"});
  ::unsetenv("ZD_HANDOFF_REPORT");
  ASSERT_FALSE(e) << e.text();
  // The child is not waited for by handOff; it reports and ends at once.
  ASSERT_TRUE(fakes::BridgeProcess::waitFor([&] { return readFile(report).ends_with(" 1\n"); }, 20s))
      << readFile(report);
  ::waitpid(-1, nullptr, 0);  // this program's only child
}

TEST(HandOff, ArgumentsArePassedAsGiven) {
  fakes::TempDir t;
  const std::string out = t / "args";
  pid_t pid = -1;
  const std::vector<std::string> args = {"sh", "-c", "printf '%s|' \"$@\" > '" + out + "'", "sh",
                                         "-achtergrond", "met spatie", "\"aanhalingstekens\"", ""};
  ASSERT_FALSE(spawnDetached("/bin/sh", args, &pid));
  ASSERT_EQ(waitChild(pid), 0);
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
