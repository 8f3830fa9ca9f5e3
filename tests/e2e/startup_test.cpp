// Start-up and lifecycle of the real program: options, second start, the log
// file, the first-start default for start at login, the browser openers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <thread>

#include "fakes/bridge_process.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;

int modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(Startup, HelpAndBadOptionsEndBeforeAnythingIsCreated) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Usage of "},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-achtergrond=misschien"}, 2, "invalid boolean value \"misschien\" for -achtergrond"},
  };
  for (const auto& c : cases) {
    TempDir t;
    BridgeProcess::Options o;
    o.args = c.args;
    o.dataDir = t / "data";
    o.waitUntilServing = false;
    BridgeProcess b(o);
    EXPECT_EQ(b.waitExit(20s), c.status) << c.args[0];
    EXPECT_NE(b.stderrText().find(c.err), std::string::npos) << b.stderrText();
    EXPECT_NE(b.stderrText().find("  -achtergrond\n    \tstart zonder het scherm te openen (bij automatisch starten)\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(t / "data")) << c.args[0];
  }
}

TEST(Startup, StartLineLogFileAndPageOpener) {
  BridgeProcess b({});
  ASSERT_TRUE(b.waitForLog("gestart", 10s));
  std::string log = b.logText();
  // "YYYY/MM/DD HH:MM:SS " then the start line with the platform built for.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(log.size(), shape.size());
  for (size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(log[i])) != 0 : log[i] == shape[i]) << log;
  const std::string rest = log.substr(shape.size(), log.find('\n') - shape.size());
  EXPECT_TRUE(rest == "Kovra Zendoor 0.1.8 gestart (linux/amd64)" || rest == "Kovra Zendoor 0.1.8 gestart (linux/arm64)")
      << rest;
  EXPECT_EQ(modeOf(b.dataDir()), 0700);
  EXPECT_EQ(modeOf(b.dataDir() + "/zendoor.log"), 0600);
  // Foreground: the control page opens after 0.4 s, printed instead of opened.
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return !b.stdoutText().empty(); }, 10s));
  EXPECT_EQ(b.stdoutText(), "Scherm: http://" + b.uiAddr() + "/\n");
  // The same line also went to standard error.
  EXPECT_NE(b.stderrText().find("Kovra Zendoor 0.1.8 gestart"), std::string::npos);
}

TEST(Startup, SecondStartOpensTheRunningBridgeOnlyInForeground) {
  BridgeProcess first({});
  ASSERT_TRUE(first.waitForLog("gestart", 10s));
  const std::string logBefore = first.logText();
  for (bool background : {false, true}) {
    BridgeProcess::Options o;
    o.dataDir = first.dataDir();
    o.uiAddr = first.uiAddr();
    o.waitUntilServing = false;
    if (background) o.args = {"-achtergrond"};
    BridgeProcess second(o);
    EXPECT_EQ(second.waitExit(20s), 0);
    EXPECT_EQ(second.stdoutText(), background ? "" : "Scherm: http://" + first.uiAddr() + "/\n");
  }
  EXPECT_EQ(first.logText(), logBefore);
  EXPECT_TRUE(first.running());
}

// An existing log, kept or emptied, is also narrowed to the owner (it sits
// beside the token's file).
TEST(Startup, LogIsEmptiedOnlyAboveTwoMebibytes) {
  for (size_t size : {size_t{2097152}, size_t{2097153}}) {
    TempDir t;
    writeFile(t / "data/zendoor.log", std::string(size, 'x'));
    ASSERT_EQ(::chmod((t / "data/zendoor.log").c_str(), 0644), 0);
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    BridgeProcess b(o);
    ASSERT_TRUE(b.waitForLog("gestart", 10s));
    EXPECT_EQ(modeOf(t / "data/zendoor.log"), 0600);
    std::string log = b.logText();
    if (size == 2097152) {
      EXPECT_EQ(log.substr(0, size), std::string(size, 'x'));
      EXPECT_GT(log.size(), size);
    } else {
      EXPECT_EQ(log.find("xxxx"), std::string::npos) << "old content must be gone";
      EXPECT_LT(log.size(), 1000u);
    }
  }
}

// A configuration file nested 100,000 levels deep in its first member used to
// kill the bridge at start; it is now read as an unreadable file: unpaired.
TEST(Startup, DeeplyNestedConfigurationStartsUnpaired) {
  TempDir t;
  writeFile(t / "data/config.json", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                                        ",\"server\":\"http://127.0.0.1:1\",\"token\":\"" +
                                        std::string(64, 't') + "\"}");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  BridgeProcess b(o);
  ASSERT_TRUE(b.waitForLog("gestart", 10s));
  EXPECT_NE(b.statusJson().find("\"paired\":false"), std::string::npos) << b.statusJson();
  EXPECT_TRUE(b.running());
}

TEST(Startup, FirstStartInsideAnAppBundleTurnsLoginStartOn) {
  TempDir t;
  const std::string appDir = t / "Something.app/Contents/MacOS";
  std::filesystem::create_directories(appDir);
  const std::string prog = appDir + "/kovra-zendoor";
  std::filesystem::copy_file(bridgeBinary(), prog);
  BridgeProcess::Options o;
  o.binary = prog;
  BridgeProcess b(o);
  const std::string agent = b.home() + "/Library/LaunchAgents/com.kovranet.zendoor.plist";
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return std::filesystem::exists(agent); }, 10s));
  EXPECT_NE(readFile(b.dataDir() + "/config.json").find("\"autostart\": true"), std::string::npos);
  EXPECT_NE(readFile(agent).find("<string>" + prog + "</string><string>-achtergrond</string>"), std::string::npos);
  EXPECT_EQ(modeOf(agent), 0644);
}

TEST(Startup, FirstStartElsewhereWritesNeitherConfigNorAgent) {
  BridgeProcess b({});
  ASSERT_TRUE(b.waitForLog("gestart", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(b.dataDir() + "/config.json"));
  EXPECT_FALSE(std::filesystem::exists(b.home() + "/Library/LaunchAgents/com.kovranet.zendoor.plist"));
}

TEST(Startup, ChosenLoginStartIsLeftAlone) {
  TempDir t;
  const std::string appDir = t / "Something.app/Contents/MacOS";
  std::filesystem::create_directories(appDir);
  std::filesystem::copy_file(bridgeBinary(), appDir + "/kovra-zendoor");
  writeFile(t / "data/config.json", R"({"autostart":false,"autostart_gekozen":true})");
  BridgeProcess::Options o;
  o.binary = appDir + "/kovra-zendoor";
  o.dataDir = t / "data";
  BridgeProcess b(o);
  ASSERT_TRUE(b.waitForLog("gestart", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(b.home() + "/Library/LaunchAgents/com.kovranet.zendoor.plist"));
  EXPECT_EQ(readFile(t / "data/config.json"), R"({"autostart":false,"autostart_gekozen":true})");
}

TEST(Startup, BackgroundOpenersFollowPairingAndKassa) {
  // Paired with Kassa on: the point-of-sale opens after 8 s, the page does not.
  {
    TempDir t;
    writeFile(t / "data/config.json",
              R"({"server":"http://127.0.0.1:1","token":")" + std::string(64, 'a') + R"(","kassa":true})");
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    BridgeProcess b(o);
    ASSERT_TRUE(BridgeProcess::waitFor([&] { return !b.stdoutText().empty(); }, 20s));
    EXPECT_EQ(b.stdoutText(), "Scherm: http://127.0.0.1:1/kassa/\n");
    EXPECT_TRUE(b.waitForLog("Kassa geopend op volledig scherm", 5s));
  }
  // Paired, Kassa off: nothing opens.
  {
    TempDir t;
    writeFile(t / "data/config.json",
              R"({"server":"http://127.0.0.1:1","token":")" + std::string(64, 'a') + R"("})");
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    BridgeProcess b(o);
    std::this_thread::sleep_for(9s);
    EXPECT_EQ(b.stdoutText(), "");
  }
  // Unpaired in the background: the control page opens.
  {
    BridgeProcess::Options o;
    o.args = {"-achtergrond"};
    BridgeProcess b(o);
    ASSERT_TRUE(BridgeProcess::waitFor([&] { return !b.stdoutText().empty(); }, 10s));
    EXPECT_EQ(b.stdoutText(), "Scherm: http://" + b.uiAddr() + "/\n");
  }
}

}  // namespace
}  // namespace zd::fakes
