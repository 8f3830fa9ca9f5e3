// Weeks of unattended running, end to end with the real program: the log stays
// small while running, outside text is cut, a configuration file that cannot be
// read is kept and the page says why the bridge is unpaired, huge replies leave
// the loop polling and printing, and start at login survives a program file
// replaced while running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "autostart.h"
#include "config.h"
#include "fakes/big_replies.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "support/log.h"
#include "support/text.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken(64, 't');
const std::string kKlaar = FakeBackoffice::api("brug/klaar");
const std::string kWerk = FakeBackoffice::api("brug/werk");

int modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string textOf(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

// A log text with the fold of repeats taken off: "Herhaald (N keer, tot
// HH:MM:SS): " before the repeated text, cut like outside text. A line that
// comes again within the log's window is counted that way, and on a busy
// machine a retry may well come that soon.
struct LogText {
  std::string text;
  bool folded = false;
};
LogText unfolded(const std::string& t) {
  const size_t end = t.find("): ");
  if (startsWith(t, "Herhaald (") && end != std::string::npos) return {t.substr(end + 3), true};
  return {t, false};
}

std::vector<std::string> events(const BridgeProcess& b) {
  std::vector<std::string> out;
  try {
    auto s = json::parse(b.statusJson());
    if (s["log"].is_array())
      for (const auto& l : s["log"]) out.push_back(l["text"].get<std::string>());
  } catch (...) {
  }
  return out;
}

bool hasEvent(const BridgeProcess& b, const std::string& text) {
  for (const auto& e : events(b))
    if (e == text) return true;
  return false;
}

HttpResult action(const BridgeProcess& b, const std::string& form) {
  return httpRequest(b.uiAddr(), "POST", "/actie", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "key=" + b.pageKey() + "&" + form, 60s);
}

std::string printerJson(int64_t id, const std::string& name, int port) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name +
         R"(","brand":"epson","ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"width":42})";
}

// A paired bridge on a fake backoffice that answers every report.
struct Paired {
  FakeBackoffice bo;
  TempDir t;
  std::unique_ptr<BridgeProcess> bridge;

  Paired() {
    bo.setDefault(kKlaar, Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  }
  void start() {
    writeFile(t / "data/config.json", R"({"server":")" + bo.url() + R"(","token":")" + kToken + "\"}");
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    bridge = std::make_unique<BridgeProcess>(o);
  }
  std::string log() const { return bridge->logText(); }
};

// A log that passes 2 MiB moves aside to zendoor.log.1 while the bridge runs.
TEST(LongRun, LogMovesAsideWhileRunning) {
  Paired p;
  p.bo.setDefault(kWerk, Reply::json(200, R"({"poll":1,"check":true})"));
  std::string old;
  while (old.size() < 2097152 - 100)
    old += "2024/01/01 00:00:00 oude regel " + std::to_string(old.size()) + "\n";
  writeFile(p.t / "data/zendoor.log", old);
  p.start();
  const std::string log = p.t / "data/zendoor.log";
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return std::filesystem::exists(log + ".1"); }, 30s));
  ASSERT_TRUE(BridgeProcess::waitFor(
      [&] { return readFile(log).find("Opnieuw verbinden gevraagd") != std::string::npos; }, 30s));
  const std::string previous = readFile(log + ".1");
  EXPECT_EQ(previous.substr(0, old.size()), old);
  EXPECT_NE(previous.find("gestart"), std::string::npos);
  EXPECT_LE(previous.size(), 2097152u + 200);
  EXPECT_EQ(readFile(log).find("oude regel"), std::string::npos);
  if (!windowsBridge()) {
    EXPECT_EQ(modeOf(log), 0600);
    EXPECT_EQ(modeOf(log + ".1"), 0600);
  }
}

// A printer that is off, its job offered every second: the board shows every
// attempt, the file the line once and then how often it came again.
TEST(LongRun, PrinterOffEverySecondIsCountedNotWritten) {
  ClosedPort off;
  FakePrinter on;
  std::atomic<bool> switchedOn{false};
  Paired p;  // after what its handler reads, so it stops serving before that goes
  p.bo.setHandler(kWerk, [&](const Request&) {
    const int port = switchedOn ? on.port() : off.port();
    return Reply::json(200, R"({"poll":1,"printers":[)" + printerJson(1, "Bar", port) +
                                R"(],"jobs":[{"id":5,"printer":1,"escpos":"QQ=="}]})");
  });
  p.start();
  const std::string failure = "Bar: printer niet bereikbaar op 127.0.0.1:" + std::to_string(off.port()) +
                              " (staat hij aan en in hetzelfde netwerk?) (probeert het zo opnieuw)";
  ASSERT_TRUE(p.bo.waitFor(kKlaar, 6, 60s));
  int onBoard = 0;
  for (const auto& e : events(*p.bridge)) onBoard += e == failure;
  EXPECT_GE(onBoard, 5) << "the board keeps every event";
  switchedOn = true;
  ASSERT_TRUE(p.bridge->waitForLog("Bar: bon geprint", 30s));
  size_t failed = 0;
  for (const auto& r : p.bo.requests(kKlaar)) failed += r.body.find("\"ok\":false") != std::string::npos;
  long written = 0, counted = 0;
  bool countBeforePrinted = false;
  for (const auto& line : linesOf(p.log())) {
    const std::string t = textOf(line);
    if (t == failure) ++written;
    if (startsWith(t, "Herhaald (") && endsWith(t, "): " + failure)) {
      counted += std::stol(t.substr(10));
      countBeforePrinted = true;
    }
    if (t == "Bar: bon geprint") break;
  }
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(countBeforePrinted);
  EXPECT_EQ(static_cast<size_t>(written + counted), failed) << p.log();
}

// Messages and printer names from the backoffice are cut to 200 characters
// wherever they go.
TEST(LongRun, OutsideTextIsCutInLogAndBoard) {
  const std::string huge(1000000, 'm');
  const std::string hugeName(1000000, 'n');
  std::atomic<bool> failPoll{false};
  Paired p;  // after what its handler reads
  p.bo.setHandler(kWerk, [&](const Request&) {
    if (failPoll) return Reply::json(500, R"({"message":")" + huge + "\"}");
    return Reply::json(200, R"({"poll":1,"printers":[)" + printerJson(1, hugeName, 9) +
                                R"(],"jobs":[{"id":5,"printer":1,"escpos":"QQ=="}]})");
  });
  p.bo.setDefault(kKlaar, Reply::json(503, R"({"message":")" + huge + "\"}"));
  p.start();
  // Every poll and report carries a megabyte: a busy machine takes its time.
  ASSERT_TRUE(p.bridge->waitForLog("terugmelden mislukt: ", 90s));
  failPoll = true;
  const std::string cut = std::string(200, 'm') + "\xE2\x80\xA6";
  ASSERT_TRUE(BridgeProcess::waitFor(
      [&] {
        try {
          return json::parse(p.bridge->statusJson())["error"] == cut;
        } catch (...) {
          return false;
        }
      },
      90s))
      << p.bridge->statusJson().substr(0, 400);
  const std::string cutName = std::string(200, 'n') + "\xE2\x80\xA6";
  bool sawJobEvent = false;
  for (const auto& line : linesOf(p.log())) {
    const LogText t = unfolded(textOf(line));
    if (t.text.find("terugmelden mislukt") != std::string::npos) {
      const std::string whole = "terugmelden mislukt: " + cut;
      EXPECT_EQ(t.text, t.folded ? clipText(whole) : whole);
    }
    if (t.text.rfind(std::string(200, 'n'), 0) == 0) {
      // A folded repeat holds no more than the cut name.
      sawJobEvent = sawJobEvent || !t.folded;
      EXPECT_EQ(t.text.rfind(t.folded ? cutName : cutName + ": printer niet bereikbaar op ", 0), 0u)
          << t.text.substr(0, 300);
      if (!t.folded) {
        EXPECT_NE(t.text.find("(probeert het zo opnieuw)"), std::string::npos);
      }
    }
    EXPECT_LE(line.size(), 20 + kLogLineMax + 3);
  }
  EXPECT_TRUE(sawJobEvent);
  bool boardCut = false;
  const json board = json::parse(p.bridge->statusJson());
  for (const auto& e : board["log"])
    boardCut = boardCut || e["text"].get<std::string>().rfind(cutName + ": ", 0) == 0;
  EXPECT_TRUE(boardCut);
}

// Each configuration file that used to cost the pairing: the ones the bridge
// cannot read are kept byte for byte and the board says why it starts
// unpaired; the ones with members it does not read keep their pairing.
TEST(LongRun, UnreadableConfigurationIsKeptAndTheBoardSaysWhy) {
  FakeBackoffice bo;
  const std::string newToken(64, 'n');
  bo.setDefault(FakeBackoffice::api("brug/koppel"),
                Reply::json(200, R"({"token":")" + newToken + R"(","location":3,"name":"Zaak"})"));
  bo.setDefault(kWerk, Reply::json(200, R"({"poll":1})"));
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  const std::string pairing = R"({"server":")" + bo.url() + R"(","token":")" + kToken + "\"";
  struct Case {
    const char* what;
    std::string text;
    bool unreadable;  // mode 000 (root reads anything: a folder in the file's place)
    bool keepsPairing;
  } cases[] = {
      {"cut off", pairing + R"(,"name":"Za)", false, false},
      {"unreadable", pairing + "}", true, false},
      {"unknown member 65 deep", pairing + R"(,"x":)" + std::string(65, '[') + std::string(65, ']') + "}",
       false, true},
      {"1e999 under an unknown key", pairing + R"(,"x":1e999})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string file = t / "data/config.json";
    const bool asFolder = c.unreadable && ::geteuid() == 0;
    if (asFolder) {
      std::filesystem::create_directories(file);
    } else {
      writeFile(file, c.text);
      if (c.unreadable) ::chmod(file.c_str(), 0);
    }
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    BridgeProcess b(o);
    ASSERT_TRUE(b.waitForLog("gestart", 20s));
    if (c.keepsPairing) {
      ASSERT_TRUE(bo.waitFor(kWerk, 1, 20s));
      EXPECT_NE(b.statusJson().find("\"paired\":true"), std::string::npos);
      EXPECT_FALSE(hasEvent(b, kConfigUnreadableEvent));
      continue;
    }
    ASSERT_TRUE(BridgeProcess::waitFor([&] { return hasEvent(b, kConfigUnreadableEvent); }, 20s));
    EXPECT_NE(b.statusJson().find("\"paired\":false"), std::string::npos);
    // Pairing again writes a new file; the old one is kept aside, unchanged.
    auto res = action(b, "do=koppel&server=" + urlEncode(bo.url()) + "&code=ABCD2345&naam=Kassa");
    ASSERT_EQ(res.status, 303);
    ASSERT_EQ(res.header("Location"), "/?ok=Gekoppeld.+De+zendoor+haalt+nu+de+bonnen+op.");
    EXPECT_EQ(json::parse(readFile(file))["token"], newToken);
    const std::string kept = t / "data/config.json.onleesbaar";
    if (asFolder) {
      EXPECT_TRUE(std::filesystem::is_directory(kept));
    } else {
      ::chmod(kept.c_str(), 0600);
      EXPECT_EQ(readFile(kept), c.text);
    }
    EXPECT_TRUE(b.waitForLog("bewaard als config.json.onleesbaar", 10s));
  }
}


// Replies that used to stop the loop for minutes or fail whole: each one's job
// prints and the next poll follows.
TEST(LongRun, HugeAndOddRepliesLeaveTheLoopPolling) {
  FakePrinter printer;
  ClosedPort off;
  // A job id of its own per reply: the job memory prints an id once.
  auto job = [](int id) {
    return R"("jobs":[{"id":)" + std::to_string(id) + R"(,"printer":1,"escpos":")" + base64Encode("Bon\n") + R"("}])";
  };
  const std::string bar = printerJson(1, "Bar", printer.port());
  std::string many = bar;
  for (int i = 2; i <= 150001; ++i)
    many +=
        R"(,{"id":)" + std::to_string(i) + R"(,"ip":"127.0.0.1","port":)" + std::to_string(off.port()) + "}";
  const std::string replies[] = {
      R"({"poll":1,"extra":)" + wideObject(845844) + R"(,"printers":[)" + bar + "]," + job(5) + "}",
      R"({"poll":1,"printers":[)" + many + "]," + job(6) + "}",
      R"({"poll":1,"x":1e999,"printers":[)" + bar + "]," + job(7) + "}",
  };
  std::atomic<int> served{0};
  std::atomic<int> which{-1};
  Paired p;  // after what its handler reads
  p.bo.setHandler(kWerk, [&](const Request&) {
    ++served;
    const int w = which.exchange(-1);
    if (w < 0) return Reply::json(200, R"({"poll":1,"printers":[)" + bar + "]}");
    return Reply::json(200, replies[w]);
  });
  p.start();
  ASSERT_TRUE(p.bo.waitFor(kWerk, 1, 30s));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(replies[i].size(), 8388608u);
    // Status reports probe the printer too; a print is a connection that got the job.
    auto printed = [&] {
      size_t n = 0;
      for (size_t c = 0; c < printer.connectionCount(); ++c) n += printer.jobBytes(c) == "Bon\n";
      return n;
    };
    const size_t before = printed();
    which = i;
    ASSERT_TRUE(BridgeProcess::waitFor([&] { return printed() > before; }, 120s));
    // The next poll follows.
    const int after = served;
    ASSERT_TRUE(BridgeProcess::waitFor([&] { return served > after + 1; }, 120s));
  }
  EXPECT_TRUE(p.bridge->running());
}

// A package upgrade replaces the program file while it runs; the system then
// names the running program with " (deleted)". The login-start file keeps
// naming the installed program.
TEST(LongRun, ProgramReplacedWhileRunningKeepsItsLoginStart) {
  TempDir t;
  const std::string appDir = t / "home/.local/Kovra Zendoor.app/Contents/MacOS";
  std::filesystem::create_directories(appDir);
  const std::string prog = appDir + "/kovra-zendoor";
  std::filesystem::copy_file(bridgeBinary(), prog);
  BridgeProcess::Options o;
  o.home = t / "home";
  o.binary = prog;
  BridgeProcess b(o);
  std::string file;
  ASSERT_FALSE(zd::loginFileAt(b.home(), "", file));
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return readFile(file) == zd::loginFileText(prog); }, 20s));
  // The upgrade: a new file renamed over the old one.
  std::filesystem::copy_file(bridgeBinary(), prog + ".nieuw");
  std::filesystem::rename(prog + ".nieuw", prog);
  std::filesystem::remove(file);
  auto res = action(b, "do=autostart&aan=1");
  ASSERT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location").find("fout"), std::string::npos) << res.header("Location");
  EXPECT_EQ(readFile(file), zd::loginFileText(prog));
  EXPECT_EQ(readFile(file).find("(deleted)"), std::string::npos);
}

// A program path that is not UTF-8 cannot be named in a desktop entry: the
// page says why start at login cannot work, and no entry is written.
TEST(LongRun, PathThatIsNotUtf8ShowsWhyOnThePage) {
  if (std::string(ZENDOOR_OS) != "linux") GTEST_SKIP() << "desktop entries are the Linux half";
  TempDir t;
  const std::string dir = t / "home/.local/opt/kovra\xE9zendoor";
  std::filesystem::create_directories(dir);
  const std::string prog = dir + "/kovra-zendoor";
  std::filesystem::copy_file(bridgeBinary(), prog);
  BridgeProcess::Options o;
  o.home = t / "home";
  o.binary = prog;
  BridgeProcess b(o);
  ASSERT_TRUE(b.waitForLog("gestart", 20s));
  const std::string page = b.get("/").body;
  EXPECT_NE(page.find(htmlEscape(kLinuxNameMessage)), std::string::npos);
  auto res = action(b, "do=autostart&aan=1");
  EXPECT_NE(res.header("Location").find("fout="), std::string::npos);
  std::string file;
  ASSERT_FALSE(zd::loginFileAt(b.home(), "", file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace zd::fakes
