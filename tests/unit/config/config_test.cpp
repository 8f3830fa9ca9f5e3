#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"

namespace zd {
namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zd-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    ::setenv("KOVRA_ZENDOOR_DIR", (dir_ / "data").c_str(), 1);
    setConfig([](Config& c) { c = Config{}; });
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file() const { return (dir_ / "data" / "config.json").string(); }
  std::filesystem::path dir_;
};

TEST_F(ConfigStore, ZeroRecordWritesFiveKeys) {
  EXPECT_EQ(encodeConfig(Config{}),
            "{\n  \"server\": \"\",\n  \"token\": \"\",\n  \"location\": 0,\n  \"name\": \"\",\n"
            "  \"autostart\": false\n}");
}

TEST_F(ConfigStore, FullRecordFormat) {
  Config c;
  c.Server = "https://winkel.example";
  c.Token = "t";
  c.Location = 7;
  c.Name = "Bakker & Zn <1>";
  c.Autostart = true;
  c.Gekozen = true;
  c.Extra = {"192.168.1", "10.0.5"};
  c.Kassa = true;
  c.KassaURL = "https://winkel.example/kassa/";
  c.Printers = {ApiPrinter{3, "Bar", "epson", "192.168.1.50", 9100, 42}};
  EXPECT_EQ(encodeConfig(c),
            "{\n"
            "  \"server\": \"https://winkel.example\",\n"
            "  \"token\": \"t\",\n"
            "  \"location\": 7,\n"
            "  \"name\": \"Bakker \\u0026 Zn \\u003c1\\u003e\",\n"
            "  \"autostart\": true,\n"
            "  \"autostart_gekozen\": true,\n"
            "  \"extra\": [\n    \"192.168.1\",\n    \"10.0.5\"\n  ],\n"
            "  \"kassa\": true,\n"
            "  \"kassa_url\": \"https://winkel.example/kassa/\",\n"
            "  \"printers\": [\n"
            "    {\n      \"id\": 3,\n      \"name\": \"Bar\",\n      \"brand\": \"epson\",\n"
            "      \"ip\": \"192.168.1.50\",\n      \"port\": 9100,\n      \"width\": 42\n    }\n"
            "  ]\n"
            "}");
  Config back;
  decodeConfig(encodeConfig(c), back);
  EXPECT_EQ(back.Name, "Bakker & Zn <1>");
  EXPECT_EQ(back.Printers, c.Printers);
  EXPECT_EQ(back.Extra, c.Extra);
  EXPECT_TRUE(back.Gekozen && back.Kassa && back.Autostart);
}

TEST_F(ConfigStore, LenientLoadingTable) {
  struct Case {
    std::string text;
    std::string token;
    bool autostart;
    int64_t location;
  };
  const Case cases[] = {
      {R"({"token":"abc","autostart":"ja"})", "abc", false, 0},
      {R"({"token":"abc","location":1.5,"autostart":true})", "abc", true, 0},
      {R"({"TOKEN":"abc","Location":4})", "abc", false, 4},
      {R"({"token":"abc","autostart":tr)", "", false, 0},  // cut off: nothing loaded
      {R"([1,2,3])", "", false, 0},
      {R"({"token":5,"location":"x","autostart":true})", "", true, 0},
      {"", "", false, 0},
  };
  for (const auto& c : cases) {
    Config cfg;
    decodeConfig(c.text, cfg);
    EXPECT_EQ(cfg.Token, c.token) << c.text;
    EXPECT_EQ(cfg.Autostart, c.autostart) << c.text;
    EXPECT_EQ(cfg.Location, c.location) << c.text;
  }
  Config cfg;
  decodeConfig(R"({"printers":[{"id":1,"port":"x","name":"A"},{"id":2}],"extra":["a",3]})", cfg);
  ASSERT_EQ(cfg.Printers.size(), 2u);
  EXPECT_EQ(cfg.Printers[0].name, "A");
  EXPECT_EQ(cfg.Printers[0].port, 0);
  EXPECT_EQ(cfg.Extra, (std::vector<std::string>{"a", ""}));
}

TEST_F(ConfigStore, FirstSaveCreatesDirectoryPrivately) {
  ASSERT_FALSE(setConfig([](Config& c) { c.Token = "secret"; }));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "config.json.tmp"));
  Config back;
  decodeConfig(readFile(file()), back);
  EXPECT_EQ(back.Token, "secret");
}

TEST_F(ConfigStore, StaleWideTemporaryFileNeverExposesToken) {
  std::filesystem::create_directories(dir_ / "data");
  const auto tmp = (dir_ / "data" / "config.json.tmp").string();
  { std::ofstream(tmp) << "old"; }
  ::chmod(tmp.c_str(), 0666);
  ASSERT_FALSE(setConfig([](Config& c) { c.Token = "secret"; }));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(ConfigStore, SaveFailureKeepsChangeInMemory) {
  // A file where the data directory should be makes every save fail.
  std::filesystem::create_directories(dir_);
  { std::ofstream((dir_ / "data").string()) << "x"; }
  Error e = setConfig([](Config& c) { c.Name = "kept"; });
  EXPECT_TRUE(e);
  EXPECT_EQ(getConfig().Name, "kept");
}

TEST_F(ConfigStore, LoadReadsFileOnce) {
  std::filesystem::create_directories(dir_ / "data");
  { std::ofstream(file()) << R"({"server":"https://a.example","token":"tok"})"; }
  loadConfig();
  EXPECT_EQ(getConfig().Server, "https://a.example");
  EXPECT_EQ(getConfig().Token, "tok");
}

TEST_F(ConfigStore, OverlappingSavesLeaveTheNewestRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) setConfig([&](Config& c) { c.Location = t * 1000 + i; });
    });
  for (auto& th : threads) th.join();
  ASSERT_FALSE(setConfig([](Config& c) { c.Name = "last"; }));
  Config back;
  decodeConfig(readFile(file()), back);
  EXPECT_EQ(back.Name, "last");
  EXPECT_EQ(back.Location, getConfig().Location);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "config.json.tmp"));
}

}  // namespace
}  // namespace zd

namespace zd {
namespace {

TEST(DataDir, RulesOfBothPlatforms) {
  EXPECT_EQ(macDataDir("/Users/a"), "/Users/a/Library/Application Support/Kovra Zendoor");
  EXPECT_EQ(macDataDir(""), "");
  struct Case {
    std::string home, xdg, want;
  };
  const Case cases[] = {
      {"/home/a", "", "/home/a/.config/Kovra Zendoor"},
      {"/home/a", "/srv/cfg", "/srv/cfg/Kovra Zendoor"},
      {"/home/a", "rel/cfg", "/home/a/.config/Kovra Zendoor"},  // relative: ignored
      {"", "/srv/cfg", "/srv/cfg/Kovra Zendoor"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xdgDataDir(c.home, c.xdg), c.want) << c.home << " " << c.xdg;
}

TEST(DataDir, EnvironmentChoosesTheFolder) {
  const char* keep[] = {"KOVRA_ZENDOOR_DIR", "HOME", "XDG_CONFIG_HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* k : keep) {
    const char* v = std::getenv(k);
    saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  const bool mac = std::string(ZENDOOR_OS) == "darwin";
  ::setenv("KOVRA_ZENDOOR_DIR", "/srv/zd", 1);
  ::setenv("HOME", "/home/a", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
  EXPECT_EQ(configDir(), "/srv/zd");
  ::unsetenv("KOVRA_ZENDOOR_DIR");
  EXPECT_EQ(configDir(), mac ? "/home/a/Library/Application Support/Kovra Zendoor" : "/srv/cfg/Kovra Zendoor");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configDir(), mac ? "/home/a/Library/Application Support/Kovra Zendoor" : "/home/a/.config/Kovra Zendoor");
  ::unsetenv("HOME");
  EXPECT_EQ(configDir(), "Kovra Zendoor");
  for (const auto& [k, v] : saved) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

}  // namespace
}  // namespace zd
