#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "autostart.h"
#include "fakes/fake_command.h"
#include "fakes/test_env.h"
#include "kassa.h"
#include "support/sys.h"

namespace zd {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> linesOf(const std::string& t) {
  std::vector<std::string> lines;
  std::stringstream ss(t);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

bool onLinux() { return std::string(ZENDOOR_OS) == "linux"; }

using fakes::ScopedEnv;

TEST(Kassa, KassaURLTable) {
  struct Case {
    std::string server, reported, want;
  };
  const Case cases[] = {
      {"https://winkel.example", "https://WINKEL.example/pos/?t=1#frag", "https://WINKEL.example/pos/?t=1"},
      {"https://winkel.example", "  https://winkel.example/kassa/  ", "https://winkel.example/kassa/"},
      {"https://winkel.example", "http://winkel.example/kassa/", ""},
      {"https://winkel.example", "https://winkel.example:8443/kassa/", ""},
      {"https://winkel.example", "https://user:pw@winkel.example/kassa/", ""},
      {"https://winkel.example", "https://user@winkel.example/kassa/", ""},
      {"https://winkel.example", "https://evil.example/kassa/", ""},
      {"https://winkel.example", "/kassa/", ""},
      {"", "https://winkel.example/kassa/", ""},
      {"http://localhost:8080", "http://localhost:8080/k", "http://localhost:8080/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(kassaURL(c.server, c.reported), c.want) << c.reported;
}

TEST(Kassa, AddressFallsBackToServer) {
  Config c;
  c.Server = "https://winkel.example/";
  EXPECT_EQ(kassaAddress(c), "https://winkel.example/kassa/");
  c.KassaURL = "https://winkel.example/pos/";
  EXPECT_EQ(kassaAddress(c), "https://winkel.example/pos/");
  c.KassaURL = "https://other.example/pos/";  // no longer matches the server
  EXPECT_EQ(kassaAddress(c), "https://winkel.example/kassa/");
  EXPECT_EQ(kassaAddress(Config{}), "/kassa/");
}

TEST(Kassa, NoBrowserPrintsScreenLine) {
  ScopedEnv nob("KOVRA_ZENDOOR_NOBROWSER", "1");
  testing::internal::CaptureStdout();
  openBrowser("http://127.0.0.1:9180/");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scherm: http://127.0.0.1:9180/\n");
}

// Standard output sent to a file for one scope, so a line written later by a
// background thread can be waited for.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::string path) : path_(std::move(path)), to_(1, path_) {
  }
  std::string text() const {
    std::fflush(stdout);
    return readAll(path_);
  }
  bool waitFor(const std::string& want, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string path_;
  fakes::StreamToFile to_;
};

// The system opener replaced by scripts in a folder that is the whole PATH.
TEST(Kassa, FailingOpenerPrintsScreenLine) {
  if (fakes::windowsSystem()) GTEST_SKIP() << "replaces xdg-open or open on PATH; Windows opens the page with ShellExecuteW";
  const auto dir = std::filesystem::temp_directory_path() / ("zd-opener-" + std::to_string(fakes::processId()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "bin");
  const auto script = dir / "bin" / systemOpener();
  const auto ran = dir / "ran";
  auto writeOpener = [&](const std::string& body) {
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << ran.string() << "'\n" << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::remove(ran);
  };
  ScopedEnv nob("KOVRA_ZENDOOR_NOBROWSER", nullptr);
  ScopedEnv path("PATH", (dir / "bin").string().c_str());
  const std::string url = "http://127.0.0.1:9180/";

  {  // No method available: the opener complains and exits non-zero.
    writeOpener("echo 'xdg-open: no method available for opening' >&2; exit 3");
    StdoutToFile out((dir / "out1").string());
    openBrowser(url);
    ASSERT_TRUE(out.waitFor("Scherm: " + url + "\n", 20s)) << out.text();
    EXPECT_EQ(out.text(), "Scherm: " + url + "\n");
    EXPECT_EQ(readAll(ran), url + "\n");
  }
  {  // Killed by a signal counts as failed too.
    writeOpener("kill -9 $$");
    StdoutToFile out((dir / "out2").string());
    openBrowser(url);
    ASSERT_TRUE(out.waitFor("Scherm: " + url + "\n", 20s)) << out.text();
  }
  {  // A working opener: nothing is printed.
    writeOpener("exit 0");
    StdoutToFile out((dir / "out3").string());
    openBrowser(url);
    for (int i = 0; i < 1000 && !std::filesystem::exists(ran); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(ran));
    std::this_thread::sleep_for(300ms);  // time for the reaper to have printed, had it wanted to
    EXPECT_EQ(out.text(), "");
  }
  {  // No opener at all.
    std::filesystem::remove(script);
    StdoutToFile out((dir / "out4").string());
    openBrowser(url);
    ASSERT_TRUE(out.waitFor("Scherm: " + url + "\n", 20s)) << out.text();
    EXPECT_EQ(out.text(), "Scherm: " + url + "\n");
  }
  std::filesystem::remove_all(dir);
}

TEST(Autostart, MacPathProblemTable) {
  struct Case {
    std::string path;
    bool problem;
  };
  const Case cases[] = {
      {"/Applications/Kovra Zendoor.app/Contents/MacOS/kovra-zendoor", false},
      {"/Volumes/Kovra Zendoor/Kovra Zendoor.app/Contents/MacOS/kovra-zendoor", true},
      {"/private/var/folders/x/AppTranslocation/y/Kovra Zendoor.app/Contents/MacOS/z", true},
      {"/usr/local/bin/kovra-zendoor", true},
      {"/Users/a/Downloads/kovra-zendoor.app", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!macPathProblem(c.path).empty(), c.problem) << c.path;
  EXPECT_EQ(macPathProblem("/usr/bin/x"), kMacLocationMessage);
}

// The bridge that the launch agent started must not unload its own job: that
// would end it. Any other process unloads the agent before its file goes.
TEST(Autostart, SwitchOffUnloadsUnlessRunByTheAgent) {
  const std::string file = "/Users/winkel/Library/LaunchAgents/com.kovranet.zendoor.plist";
  struct Case {
    std::string xpcServiceName;
    bool unloads;
  };
  const Case cases[] = {
      {"com.kovranet.zendoor", false},                       // launchd's job for the agent
      {"", true},                                            // no launchd job at all
      {"0", true},                                           // started from a shell
      {"application.com.kovranet.zendoor.1234.5678", true},  // opened from the Finder
      {"com.kovranet.zendoor.other", true},
  };
  for (const auto& c : cases) {
    fakes::FakeCommand launchctl("launchctl");
    switchOffLaunchAgent(file, c.xpcServiceName);
    const auto runs = launchctl.runs();
    if (c.unloads) {
      EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"unload", file}})) << c.xpcServiceName;
    } else {
      EXPECT_TRUE(runs.empty()) << c.xpcServiceName;
    }
  }
  // A failing launchctl changes nothing for the caller.
  fakes::FakeCommand failing("launchctl", 5);
  switchOffLaunchAgent(file, "");
  EXPECT_EQ(failing.runs().size(), 1u);
}

TEST(Autostart, LinuxPathProblemTable) {
  struct Case {
    std::string path, home;
    bool problem;
  };
  const Case cases[] = {
      {"/usr/bin/kovra-zendoor", "/home/a", false},
      {"/usr/local/bin/kovra-zendoor", "/home/a", false},
      {"/opt/kovra-zendoor/bin/kovra-zendoor", "/home/a", false},
      {"/home/a/.local/bin/kovra-zendoor", "/home/a", false},
      {"/home/a/.local/bin/kovra-zendoor", "/home/a/", false},
      {"/home/a/.local/bin/kovra-zendoor", "/home/b", true},   // another user's place
      {"/home/a/.local/bin/kovra-zendoor", "", true},          // no home: no ~/.local
      {"/home/a/src/zendoor/build/kovra-zendoor", "/home/a", true},
      {"/home/a/kovra-zendoor", "/home/a", true},
      {"/tmp/kovra-zendoor", "/home/a", true},
      {"/usr/src/zendoor/build-rel/kovra-zendoor", "/home/a", true},  // a build folder under /usr
      {"/opt/zendoor/_build/kovra-zendoor", "/home/a", true},
      {"/opt/zendoor/CMakeFiles/kovra-zendoor", "/home/a", true},
      {"/usr/tmp/kovra-zendoor", "/home/a", true},
      {"/opt/../tmp/kovra-zendoor", "/home/a", true},
      {"/usrx/bin/kovra-zendoor", "/home/a", true},
      {"/Applications/Kovra Zendoor.app/Contents/MacOS/kovra-zendoor", "/home/a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!linuxPathProblem(c.path, c.home).empty(), c.problem) << c.path << " home " << c.home;
  EXPECT_EQ(linuxPathProblem("/tmp/x", "/home/a"), kLinuxLocationMessage);
}

TEST(Autostart, ThisSystemsRules) {
  if (fakes::windowsSystem()) {
    EXPECT_EQ(locationMessage(), kWindowsLocationMessage);
    EXPECT_EQ(startListName(), kWindowsStartList);
    std::string f;
    ASSERT_FALSE(loginFileAt("/home/a", "", f));
    EXPECT_EQ(f, "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Kovra Zendoor");
    EXPECT_EQ(loginFileText("C:\\p.exe"), windowsRunCommand("C:\\p.exe"));
    return;
  }
  EXPECT_EQ(locationMessage(), onLinux() ? kLinuxLocationMessage : kMacLocationMessage);
  const std::string home = "/home/a";
  std::string f;
  ASSERT_FALSE(loginFileAt(home, "", f));
  EXPECT_EQ(f, onLinux() ? "/home/a/.config/autostart/kovra-zendoor.desktop"
                         : "/home/a/Library/LaunchAgents/com.kovranet.zendoor.plist");
  EXPECT_EQ(loginFileText("/p"), onLinux() ? desktopEntryText("/p") : launchAgentText("/p"));
}

TEST(Autostart, EscapesPathOnce) {
  EXPECT_EQ(escapePath("/a&b's <c> \"d\""), "/a&amp;b&#39;s &lt;c&gt; &#34;d&#34;");
  EXPECT_EQ(escapePath("/x&amp;y"), "/x&amp;amp;y");
}

TEST(Autostart, LaunchAgentHasTenLines) {
  const std::string t = launchAgentText("/Applications/K & Z.app/Contents/MacOS/k");
  const auto lines = linesOf(t);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(lines[1],
            R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  EXPECT_EQ(lines[2], R"(<plist version="1.0"><dict>)");
  EXPECT_EQ(lines[3], "<key>Label</key><string>com.kovranet.zendoor</string>");
  EXPECT_EQ(lines[4],
            "<key>ProgramArguments</key><array><string>/Applications/K &amp; Z.app/Contents/MacOS/k"
            "</string><string>-achtergrond</string></array>");
  EXPECT_EQ(lines[5], "<key>RunAtLoad</key><true/>");
  EXPECT_EQ(lines[6], "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>");
  // Not throttled as a background job; shown under the app's name in Login Items.
  EXPECT_EQ(lines[7], "<key>ProcessType</key><string>Interactive</string>");
  EXPECT_EQ(lines[8], "<key>AssociatedBundleIdentifiers</key><array><string>com.kovranet.zendoor</string></array>");
  EXPECT_EQ(lines[9], "</dict></plist>");
}

TEST(Autostart, MacStartListFollowsTheSystemsVersion) {
  const std::pair<int, const char*> cases[] = {
      {11, "Systeemvoorkeuren → Gebruikers en groepen → Inlogonderdelen"},
      {12, "Systeemvoorkeuren → Gebruikers en groepen → Inlogonderdelen"},
      {10, "Systeemvoorkeuren → Gebruikers en groepen → Inlogonderdelen"},  // 11 as "10.16"
      {13, "Systeeminstellingen → Algemeen → Inloggen (bij Toestaan op de achtergrond)"},
      {15, "Systeeminstellingen → Algemeen → Inloggen (bij Toestaan op de achtergrond)"},
      {26, "Systeeminstellingen → Algemeen → Inloggen (bij Toestaan op de achtergrond)"},
      {0, "Systeeminstellingen → Algemeen → Inloggen (bij Toestaan op de achtergrond)"},  // unknown
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(macStartList(version), want) << version;
  if (!fakes::windowsSystem()) {
    EXPECT_EQ(startListName(), onLinux() ? kLinuxStartList : macStartList(macosMajorVersion()));
  }
}

TEST(Autostart, LoginFilePlaces) {
  std::string f;
  ASSERT_FALSE(launchAgentPath("/Users/a", f));
  EXPECT_EQ(f, "/Users/a/Library/LaunchAgents/com.kovranet.zendoor.plist");
  EXPECT_EQ(launchAgentPath("", f).text(), "$HOME is not defined");

  struct Case {
    std::string home, xdg, want;
  };
  const Case cases[] = {
      {"/home/a", "", "/home/a/.config/autostart/kovra-zendoor.desktop"},
      {"/home/a", "/srv/cfg", "/srv/cfg/autostart/kovra-zendoor.desktop"},
      {"/home/a", "rel/cfg", "/home/a/.config/autostart/kovra-zendoor.desktop"},  // relative: ignored
      {"", "/srv/cfg", "/srv/cfg/autostart/kovra-zendoor.desktop"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(autostartEntryPath(c.home, c.xdg, f)) << c.home << " " << c.xdg;
    EXPECT_EQ(f, c.want);
  }
  EXPECT_EQ(autostartEntryPath("", "", f).text(), "$HOME is not defined");
  EXPECT_EQ(autostartEntryPath("", "rel", f).text(), "$HOME is not defined");
}

// Exec values as a desktop entry reader sees them: string escapes first, then
// the quoting of arguments, then "%%" as a literal percent sign.
TEST(Autostart, DesktopExecArgTable) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/usr/bin/kovra-zendoor", "/usr/bin/kovra-zendoor"},
      {"/opt/Kovra Zendoor/kz", R"("/opt/Kovra Zendoor/kz")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/a`b", R"("/opt/a\\`b")"},
      {"/opt/a$b", R"("/opt/a\\$b")"},
      {"/opt/a\\b", R"("/opt/a\\\\b")"},
      {"/opt/100%/kz", "/opt/100%%/kz"},
      {"/opt/100% zeker/kz", R"("/opt/100%% zeker/kz")"},
      {"/opt/it's/kz", R"("/opt/it's/kz")"},
      {"/opt/a;b&c|d", R"("/opt/a;b&c|d")"},
      {"/opt/a\nb", R"("/opt/a\nb")"},
      {"/opt/a\tb", R"("/opt/a\tb")"},
      {"/opt/x=y/kz", "/opt/x=y/kz"},
      {"/opt/é/kz", "/opt/é/kz"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.path), c.want) << c.path;
}

TEST(Autostart, DesktopEntryText) {
  const std::string t = desktopEntryText("/home/a b/.local/bin/kovra-zendoor");
  EXPECT_EQ(t.back(), '\n');
  const auto lines = linesOf(t);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[Desktop Entry]");
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("Type=Application"));
  EXPECT_TRUE(has("Name=Kovra Zendoor"));
  EXPECT_TRUE(has(R"(Exec="/home/a b/.local/bin/kovra-zendoor" -achtergrond)"));
  EXPECT_TRUE(has("Terminal=false"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Exec=", 0) == 0; }),
            1);
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("zd-home-" + std::to_string(fakes::processId()));
    std::filesystem::remove_all(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path home_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv home_env_{"HOME", nullptr};
  ScopedEnv xpc_{"XPC_SERVICE_NAME", nullptr};
  // launchctl unloads by the label: a test must never reach the real one.
  fakes::FakeCommand launchctl_{"launchctl"};
};

TEST_F(SwitchTest, OnTwiceThenOffTwice) {
  if (fakes::windowsSystem()) GTEST_SKIP() << "start at login is a registry value on Windows (the installer test reads it)";
  fakes::setEnv("HOME", home_.string());
  std::string f;
  ASSERT_FALSE(loginFileAt(home_.string(), "", f));
  const std::filesystem::path file = f;
  ASSERT_FALSE(setAutostart(true));
  ASSERT_FALSE(setAutostart(true));  // writing twice is harmless
  EXPECT_EQ(fakes::fileMode(file.string()), 0644);
  EXPECT_EQ(fakes::fileMode(file.parent_path().string()), 0755);
  std::string prog;
  ASSERT_FALSE(programPath(prog));
  EXPECT_EQ(readAll(file), loginFileText(prog));
  EXPECT_FALSE(setAutostart(false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(setAutostart(false));  // absent file is success
  // This system's switch-off step ran before each removal (none on Linux).
  const std::vector<std::vector<std::string>> unload = {{"unload", file.string()}, {"unload", file.string()}};
  EXPECT_EQ(launchctl_.runs(), onLinux() ? std::vector<std::vector<std::string>>{} : unload);

  fakes::setEnv("HOME", "");
  EXPECT_EQ(setAutostart(true).text(), "$HOME is not defined");
  EXPECT_EQ(setAutostart(false).text(), "$HOME is not defined");
}

TEST_F(SwitchTest, LinuxEntryFollowsXdgConfigHome) {
  if (!onLinux()) GTEST_SKIP() << "XDG autostart is the Linux half";
  fakes::setEnv("HOME", home_.string());
  const auto xdg = home_ / "cfg";
  fakes::setEnv("XDG_CONFIG_HOME", xdg.string());
  const auto file = xdg / "autostart/kovra-zendoor.desktop";
  ASSERT_FALSE(setAutostart(true));
  std::string prog;
  ASSERT_FALSE(programPath(prog));
  EXPECT_EQ(readAll(file), desktopEntryText(prog));
  EXPECT_NE(readAll(file).find("Exec=" + desktopExecArg(prog) + " -achtergrond\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
  EXPECT_FALSE(setAutostart(false));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Without a home the XDG folder alone is enough.
  fakes::setEnv("HOME", "");
  EXPECT_FALSE(setAutostart(true));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(SwitchTest, ProblemFollowsHomeOnLinux) {
  if (!onLinux()) GTEST_SKIP() << "the installed-place rule is the Linux half";
  // The test program lies in a build folder.
  fakes::setEnv("HOME", home_.string());
  EXPECT_EQ(autostartProblem(), kLinuxLocationMessage);
  EXPECT_EQ(pathProblem(home_.string() + "/.local/bin/kovra-zendoor"), "");
  EXPECT_EQ(pathProblem("/usr/bin/kovra-zendoor"), "");
}

}  // namespace
}  // namespace zd
