#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "autostart.h"
#include "kassa.h"

namespace zd {
namespace {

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
  ::setenv("KOVRA_ZENDOOR_NOBROWSER", "1", 1);
  testing::internal::CaptureStdout();
  openBrowser("http://127.0.0.1:9180/");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scherm: http://127.0.0.1:9180/\n");
}

TEST(Autostart, PathProblemTable) {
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
  for (const auto& c : cases) EXPECT_EQ(!pathProblem(c.path).empty(), c.problem) << c.path;
  EXPECT_EQ(pathProblem("/usr/bin/x"), kLocationMessage);
}

TEST(Autostart, EscapesPathOnce) {
  EXPECT_EQ(escapePath("/a&b's <c> \"d\""), "/a&amp;b&#39;s &lt;c&gt; &#34;d&#34;");
  EXPECT_EQ(escapePath("/x&amp;y"), "/x&amp;amp;y");
}

TEST(Autostart, LaunchAgentHasEightLines) {
  const std::string t = launchAgentText("/Applications/K & Z.app/Contents/MacOS/k");
  std::vector<std::string> lines;
  std::stringstream ss(t);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(lines[0], R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(lines[1],
            R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  EXPECT_EQ(lines[4],
            "<key>ProgramArguments</key><array><string>/Applications/K &amp; Z.app/Contents/MacOS/k"
            "</string><string>-achtergrond</string></array>");
  EXPECT_EQ(lines[6], "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>");
}

TEST(Autostart, SwitchOnAndOffUnderHome) {
  auto home = std::filesystem::temp_directory_path() / ("zd-home-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  ::setenv("HOME", home.c_str(), 1);
  const auto file = home / "Library/LaunchAgents/com.kovranet.zendoor.plist";
  ASSERT_FALSE(setAutostart(true));
  ASSERT_FALSE(setAutostart(true));  // writing twice is harmless
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string prog;
  ASSERT_FALSE(programPath(prog));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), launchAgentText(prog));
  EXPECT_FALSE(setAutostart(false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(setAutostart(false));  // absent file is success

  ::setenv("HOME", "", 1);
  EXPECT_EQ(setAutostart(true).text(), "$HOME is not defined");
  EXPECT_EQ(setAutostart(false).text(), "$HOME is not defined");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace zd
