// Start-up and lifecycle of the real program: options, second start, the log
// file, the first-start default for start at login, the browser openers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "autostart.h"
#include "fakes/bridge_process.h"
#include "fakes/tcp_listener.h"
#include "kassa.h"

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
  // The system and processor named are those the program was built for.
  const std::string os = windowsBridge() ? "windows" : ZENDOOR_OS;
  EXPECT_TRUE(rest == "Kovra Zendoor 0.1.8 gestart (" + os + "/amd64)" ||
              rest == "Kovra Zendoor 0.1.8 gestart (" + os + "/arm64)")
      << rest;
  if (!windowsBridge()) {
    EXPECT_EQ(modeOf(b.dataDir()), 0700);
    EXPECT_EQ(modeOf(b.dataDir() + "/zendoor.log"), 0600);
  }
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

// LaunchServices may pass "-psn_0_<number>" to an application it opens; it is
// no option of the user's, and the options after it still count.
TEST(Startup, LaunchServicesSerialNumberIsNoOption) {
  BridgeProcess::Options f;
  f.args = {"-psn_0_4711"};
  BridgeProcess first(f);
  ASSERT_TRUE(first.waitForLog("gestart", 10s));
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return !first.stdoutText().empty(); }, 10s));
  EXPECT_EQ(first.stdoutText(), "Scherm: http://" + first.uiAddr() + "/\n");
  BridgeProcess::Options o;
  o.args = {"-psn_0_4711", "-achtergrond"};
  o.dataDir = first.dataDir();
  o.uiAddr = first.uiAddr();
  o.waitUntilServing = false;
  BridgeProcess second(o);
  EXPECT_EQ(second.waitExit(20s), 0);
  EXPECT_EQ(second.stdoutText(), "") << "background mode: nothing opened";
  EXPECT_EQ(second.stderrText(), "");
}

TEST(Startup, ForeignProgramOnTheControlAddressIsLoggedAndFails) {
  // Something that is not a bridge: a silent listener, a web server with its own
  // page, and one that answers with a status document that is not the bridge's.
  auto answer = [](std::string reply) {
    return [reply](int fd) {
      char buf[4096];
      ::recv(fd, buf, sizeof buf, 0);
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    };
  };
  TcpListener silent([](int fd) {
    char c;
    ::recv(fd, &c, 1, 0);  // until the bridge gives up and closes
  });
  TcpListener web(answer("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 11\r\n\r\n<p>web</p>\n"));
  TcpListener other(answer("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"scanning\":true}"));
  for (TcpListener* foreign : {&silent, &web, &other}) {
    for (bool background : {false, true}) {
      SCOPED_TRACE(foreign->address() + (background ? " background" : " foreground"));
      BridgeProcess::Options o;
      o.uiAddr = foreign->address();
      o.waitUntilServing = false;
      if (background) o.args = {"-achtergrond"};
      BridgeProcess b(o);
      EXPECT_EQ(b.waitExit(20s), 1);
      EXPECT_NE(b.logText().find("Het scherm kan niet starten: adres " + foreign->address() +
                                 " is bezet door een ander programma of onbruikbaar ("),
                std::string::npos)
          << b.logText();
      EXPECT_EQ(b.logText().find("gestart"), std::string::npos);
      EXPECT_EQ(b.stdoutText(), "");  // no page opened
    }
  }
  // An address that cannot be bound at all ends the same way.
  BridgeProcess::Options o;
  o.uiAddr = "geen-adres";
  o.waitUntilServing = false;
  BridgeProcess bad(o);
  EXPECT_EQ(bad.waitExit(20s), 1);
  EXPECT_NE(bad.logText().find("Het scherm kan niet starten: adres geen-adres is bezet door een ander programma of "
                               "onbruikbaar (address geen-adres: missing port in address)"),
            std::string::npos)
      << bad.logText();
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
    if (!windowsBridge()) {
      EXPECT_EQ(modeOf(t / "data/zendoor.log"), 0600);
    }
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
// kill the bridge at start; the member is skipped unread and the pairing stays.
TEST(Startup, DeeplyNestedConfigurationKeepsItsPairing) {
  TempDir t;
  writeFile(t / "data/config.json", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                                        ",\"server\":\"http://127.0.0.1:1\",\"token\":\"" +
                                        std::string(64, 't') + "\"}");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  BridgeProcess b(o);
  ASSERT_TRUE(b.waitForLog("gestart", 10s));
  EXPECT_NE(b.statusJson().find("\"paired\":true"), std::string::npos) << b.statusJson();
  EXPECT_TRUE(b.running());
}

// A copy of the program where start at login can work on either system: under
// the home's ~/.local (an installed place on Linux), inside an application
// bundle (macOS). The blank in the path also exercises the file's escaping.
std::string installedCopy(const std::string& home) {
  const std::string appDir = home + "/.local/Kovra Zendoor.app/Contents/MacOS";
  std::filesystem::create_directories(appDir);
  const std::string prog = appDir + "/kovra-zendoor";
  std::filesystem::copy_file(bridgeBinary(), prog);
  return prog;
}

std::string loginFileIn(const std::string& home) {
  std::string f;
  EXPECT_FALSE(zd::loginFileAt(home, "", f));
  return f;
}

TEST(Startup, FirstStartFromAnInstalledPlaceTurnsLoginStartOn) {
  TempDir t;
  BridgeProcess::Options o;
  o.home = t / "home";
  o.binary = installedCopy(o.home);
  BridgeProcess b(o);
  const std::string file = loginFileIn(b.home());
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return std::filesystem::exists(file); }, 10s));
  EXPECT_NE(readFile(b.dataDir() + "/config.json").find("\"autostart\": true"), std::string::npos);
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return readFile(file) == zd::loginFileText(o.binary); }, 10s))
      << readFile(file);
  EXPECT_EQ(modeOf(file), 0644);
}

TEST(Startup, FirstStartElsewhereWritesNeitherConfigNorAgent) {
  BridgeProcess b({});
  ASSERT_TRUE(b.waitForLog("gestart", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(b.dataDir() + "/config.json"));
  EXPECT_FALSE(std::filesystem::exists(loginFileIn(b.home())));
}

TEST(Startup, ChosenLoginStartIsLeftAlone) {
  TempDir t;
  writeFile(t / "data/config.json", R"({"autostart":false,"autostart_gekozen":true})");
  BridgeProcess::Options o;
  o.home = t / "home";
  o.binary = installedCopy(o.home);
  o.dataDir = t / "data";
  BridgeProcess b(o);
  ASSERT_TRUE(b.waitForLog("gestart", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(loginFileIn(b.home())));
  EXPECT_EQ(readFile(t / "data/config.json"), R"({"autostart":false,"autostart_gekozen":true})");
}

// No desktop, no browser: the system opener fails, and the page's address is
// printed all the same.
TEST(Startup, FailingOpenerStillShowsTheAddress) {
  TempDir t;
  std::filesystem::create_directories(t / "bin");
  const std::string opener = t / ("bin/" + std::string(zd::systemOpener()));
  writeFile(opener, "#!/bin/sh\necho \"$1\" >> '" + (t / "ran") +
                        "'\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  BridgeProcess::Options o;
  o.env["PATH"] = (t / "bin") + ":" + (path ? path : "/usr/bin:/bin");
  o.env["KOVRA_ZENDOOR_NOBROWSER"] = "";
  BridgeProcess b(o);
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return !b.stdoutText().empty(); }, 20s));
  EXPECT_EQ(b.stdoutText(), "Scherm: http://" + b.uiAddr() + "/\n");
  EXPECT_EQ(readFile(t / "ran"), "http://" + b.uiAddr() + "/\n");
  EXPECT_EQ(b.get("/").status, 200);
  // Where the opener is chatty (xdg-open), its words stay off the terminal.
  if (zd::quietOpener()) {
    EXPECT_EQ(b.stderrText().find("no method available"), std::string::npos) << b.stderrText();
  }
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
