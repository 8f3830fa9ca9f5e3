#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "fakes/test_env.h"
#include "support/fs.h"
#include "support/log.h"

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
           ("zd-config-" + std::to_string(fakes::processId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    fakes::setEnv("KOVRA_ZENDOOR_DIR", (dir_ / "data").string());
    setConfig([](Config& c) { c = Config{}; });
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // Windows removes no file the log holds open (until the next test opens
    // its own): there a test's log stays behind.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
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
  ASSERT_TRUE(std::filesystem::is_directory(dir_ / "data"));
  ASSERT_TRUE(std::filesystem::exists(file()));
  if (fakes::keepsFileModes()) {
    EXPECT_EQ(fakes::fileMode((dir_ / "data").string()), 0700);
    EXPECT_EQ(fakes::fileMode(file()), 0600);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "config.json.tmp"));
  Config back;
  decodeConfig(readFile(file()), back);
  EXPECT_EQ(back.Token, "secret");
}

TEST_F(ConfigStore, StaleWideTemporaryFileNeverExposesToken) {
  std::filesystem::create_directories(dir_ / "data");
  const auto tmp = (dir_ / "data" / "config.json.tmp").string();
  { std::ofstream(tmp) << "old"; }
  setPathMode(tmp, 0666);
  ASSERT_FALSE(setConfig([](Config& c) { c.Token = "secret"; }));
  ASSERT_TRUE(std::filesystem::exists(file()));
  if (fakes::keepsFileModes()) {
    EXPECT_EQ(fakes::fileMode(file()) & 0077, 0);
  }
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

// A file that cannot be read or decoded may still hold a pairing: it loads
// nothing, and the first save moves it aside to config.json.onleesbaar (bytes
// unchanged, with one log line) before it writes the new record.
TEST_F(ConfigStore, UnreadableFileIsMovedAsideBeforeTheFirstSave) {
  const std::string pairing = R"({"server":"https://a.example","token":")" + std::string(64, 't') + "\"";
  struct Case {
    const char* what;
    std::string text;
    bool unreadable;  // mode 000 (where that does not lock out, e.g. for root: a folder in its place)
  } cases[] = {
      {"cut off", pairing + R"(,"name":"Za)", false},
      {"not an object", "[" + pairing + "}]", false},
      {"unreadable", pairing + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)setConfig([](Config& x) { x = Config{}; });  // a fresh process, as far as the record goes
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::create_directories(dir_ / "data");
    // A log of each case's own: the last one is still open.
    const std::string logFile = (dir_ / (std::string(c.what) + ".log")).string();
    ASSERT_TRUE(logOpenFile(logFile, 2097152));
    const bool asFolder = c.unreadable && !fakes::modesLockOut();
    if (asFolder) {
      std::filesystem::create_directories(file());
    } else {
      { std::ofstream(file(), std::ios::binary) << c.text; }
      if (c.unreadable) setPathMode(file(), 0);
    }
    Error why = loadConfig();
    EXPECT_TRUE(why) << "loaded";
    EXPECT_EQ(getConfig().Token, "");
    ASSERT_FALSE(setConfig([](Config& x) { x.Token = "nieuw"; }));
    const auto kept = dir_ / "data" / "config.json.onleesbaar";
    if (asFolder) {
      EXPECT_TRUE(std::filesystem::is_directory(kept));
    } else {
      setPathMode(kept.string(), 0600);
      EXPECT_EQ(readFile(kept.string()), c.text);
    }
    Config back;
    ASSERT_FALSE(decodeConfig(readFile(file()), back));
    EXPECT_EQ(back.Token, "nieuw");
    // Only the first save moves a file aside.
    ASSERT_FALSE(setConfig([](Config& x) { x.Name = "tweede"; }));
    if (!asFolder) {
      EXPECT_EQ(readFile(kept.string()), c.text);
    }
    const std::string log = readFile(logFile);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("bewaard als config.json.onleesbaar", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;
  }
}

TEST_F(ConfigStore, FileThatCannotBeMovedAsideIsNeverSavedOver) {
  std::filesystem::create_directories(dir_ / "data");
  const std::string old = R"({"token":"oud","name":)";
  { std::ofstream(file(), std::ios::binary) << old; }
  // An older config.json.onleesbaar that is a folder with content: no rename lands there.
  std::filesystem::create_directories(dir_ / "data" / "config.json.onleesbaar" / "x");
  EXPECT_TRUE(loadConfig());
  EXPECT_TRUE(setConfig([](Config& x) { x.Name = "in het geheugen"; }));
  EXPECT_TRUE(setConfig([](Config& x) { x.Location = 4; }));
  EXPECT_EQ(readFile(file()), old);
  EXPECT_EQ(getConfig().Name, "in het geheugen");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "config.json.tmp"));
  // Once the way is free, the next save moves it aside and writes everything.
  std::filesystem::remove_all(dir_ / "data" / "config.json.onleesbaar");
  ASSERT_FALSE(setConfig([](Config& x) { x.Kassa = true; }));
  EXPECT_EQ(readFile((dir_ / "data" / "config.json.onleesbaar").string()), old);
  Config back;
  ASSERT_FALSE(decodeConfig(readFile(file()), back));
  EXPECT_EQ(back.Name, "in het geheugen");
  EXPECT_EQ(back.Location, 4);
  EXPECT_TRUE(back.Kassa);
}

// {"a":{"a":...1...}}, n levels.
std::string nestedObjects(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "{\"a\":";
  return s + "1" + std::string(n, '}');
}

// What the bridge does not read never costs the pairing: unknown members of
// any depth or size, numbers beyond range under unknown keys, wrongly typed
// known members. Such a file is read, and later saves simply replace it.
TEST_F(ConfigStore, UnknownMembersKeepThePairing) {
  const std::string rest = R"("token":"abc","name":"Zaak","printers":[{"id":1,"x":1e999,"name":"Bar"}]})";
  const std::string cases[] = {
      "{\"x\":" + std::string(65, '[') + std::string(65, ']') + "," + rest,
      "{\"x\":" + nestedObjects(3000) + "," + rest,
      R"({"x":1e999,"y":-1e999,"z":[1E400],)" + rest,
      R"({"x":{"a":[1,{"b":"c"}]},"autostart":"ja","location":1e999,)" + rest,
  };
  for (const auto& text : cases) {
    (void)setConfig([](Config& x) { x = Config{}; });
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    { std::ofstream(file(), std::ios::binary) << text; }
    Error e = loadConfig();
    EXPECT_FALSE(e) << text.substr(0, 40) << " " << e.text();
    EXPECT_EQ(getConfig().Token, "abc") << text.substr(0, 40);
    ASSERT_EQ(getConfig().Printers.size(), 1u);
    EXPECT_EQ(getConfig().Printers[0].name, "Bar");
    ASSERT_FALSE(setConfig([](Config& x) { x.Kassa = true; }));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "config.json.onleesbaar"));
  }
}

TEST_F(ConfigStore, MissingFileIsAFirstStart) {
  EXPECT_FALSE(loadConfig());
  ASSERT_FALSE(setConfig([](Config& x) { x.Token = "t"; }));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "config.json.onleesbaar"));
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
  fakes::setEnv("KOVRA_ZENDOOR_DIR", "/srv/zd");
  fakes::setEnv("HOME", "/home/a");
  fakes::setEnv("XDG_CONFIG_HOME", "/srv/cfg");
  EXPECT_EQ(configDir(), "/srv/zd");
  fakes::unsetEnv("KOVRA_ZENDOOR_DIR");
  if (fakes::windowsSystem()) {
    // The user's roaming application data folder; HOME and XDG play no part.
    const std::string appData = configDir();
    EXPECT_TRUE(appData.ends_with("\\Kovra Zendoor")) << appData;
    EXPECT_EQ(appData.find("/home/a"), std::string::npos) << appData;
    EXPECT_EQ(appData.find("/srv/cfg"), std::string::npos) << appData;
  } else {
    EXPECT_EQ(configDir(), mac ? "/home/a/Library/Application Support/Kovra Zendoor" : "/srv/cfg/Kovra Zendoor");
    fakes::unsetEnv("XDG_CONFIG_HOME");
    EXPECT_EQ(configDir(),
              mac ? "/home/a/Library/Application Support/Kovra Zendoor" : "/home/a/.config/Kovra Zendoor");
    fakes::unsetEnv("HOME");
    EXPECT_EQ(configDir(), "Kovra Zendoor");
  }
  for (const auto& [k, v] : saved) {
    if (v)
      fakes::setEnv(k, *v);
    else
      fakes::unsetEnv(k);
  }
}

}  // namespace
}  // namespace zd
