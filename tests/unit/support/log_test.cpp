// The process log over weeks: moved aside past its limit, repeats counted
// instead of written, no line longer than its cap. A clock seam lets a week
// pass in seconds; standard error is silenced while it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/test_env.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"

namespace zd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
constexpr long long kLimit = 2097152;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's lines; Windows' line ends ("\r\n", text mode) read as "\n".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (fakes::windowsSystem() && !l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// The text of a log line, without its date and time.
std::string textOf(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

// Permission bits are checked where the system keeps them.
void expectPrivate(const std::string& p) {
  EXPECT_TRUE(std::filesystem::exists(p)) << p;
  if (fakes::keepsFileModes()) {
    EXPECT_EQ(fakes::fileMode(p), 0600) << p;
  }
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zd-log-" + std::to_string(fakes::processId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    setLogClock([this] { return now_; });
  }
  void TearDown() override {
    setLogClock({});
    quiet(false);
    // Windows cannot remove the log file while the log holds it open (until
    // the next test opens its own): that folder stays behind there.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "zendoor.log").string(); }
  std::vector<std::string> fileLines() const { return linesOf(readAll(path())); }
  // Standard error gets every line; a simulated week there would only slow the test.
  void quiet(bool on) {
    if (on && !silenced_)
      silenced_ = std::make_unique<fakes::StreamToFile>(2, "");
    else if (!on)
      silenced_.reset();
  }
  std::filesystem::path dir_;
  Clock::time_point now_ = Clock::from_time_t(1700000000);
  std::unique_ptr<fakes::StreamToFile> silenced_;
};

TEST_F(LogFile, RepeatsAreCountedBeforeTheNextNewLine) {
  ASSERT_TRUE(logOpenFile(path(), kLimit));
  logLine("Bar: papier op");
  now_ += 1s;
  logLine("Bar: papier op");
  now_ += 1s;
  logLine("Bar: papier op");
  now_ += 1s;
  logLine("Keuken: bon geprint");
  now_ += 1s;
  // Interleaved repeats are held back too, and counted in order before a new line.
  logLine("Bar: papier op");
  logLine("Keuken: bon geprint");
  logLine("Bar: papier op");
  logLine("Gestopt via het scherm");
  std::vector<std::string> texts;
  for (const auto& l : fileLines()) texts.push_back(textOf(l));
  const std::string at2 = clockText(Clock::from_time_t(1700000002));
  const std::string at4 = clockText(Clock::from_time_t(1700000004));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Bar: papier op",
                       "Herhaald (2 keer, tot " + at2 + "): Bar: papier op",
                       "Keuken: bon geprint",
                       "Herhaald (2 keer, tot " + at4 + "): Bar: papier op",
                       "Herhaald (1 keer, tot " + at4 + "): Keuken: bon geprint",
                       "Gestopt via het scherm",
                   }));
}

TEST_F(LogFile, AWindowOfTenMinutesThenTheLineAgain) {
  ASSERT_TRUE(logOpenFile(path(), kLimit));
  logLine("Bar: printer niet bereikbaar");
  now_ += 9min;
  logLine("Bar: printer niet bereikbaar");
  EXPECT_EQ(fileLines().size(), 1u);
  now_ += 1min;
  logLine("Bar: printer niet bereikbaar");
  // A clock set back ends the window as well.
  now_ -= 1h;
  logLine("Bar: printer niet bereikbaar");
  std::vector<std::string> texts;
  for (const auto& l : fileLines()) texts.push_back(textOf(l));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Bar: printer niet bereikbaar",
                       "Herhaald (1 keer, tot " + clockText(Clock::from_time_t(1700000000) + 9min) +
                           "): Bar: printer niet bereikbaar",
                       "Bar: printer niet bereikbaar",
                       "Bar: printer niet bereikbaar",
                   }));
}

// Standard error gets each line where descriptor 2 points at that moment, even
// when it was pointed elsewhere after the log opened (the handle behind it
// then is closed, and its value can come back as another file, such as the
// log itself after a move aside).
TEST_F(LogFile, StandardErrorFollowsItsDescriptor) {
  ASSERT_TRUE(logOpenFile(path(), kLimit));
  const std::string captured = (dir_ / "stderr.txt").string();
  {
    fakes::StreamToFile to(2, captured);
    logLine("Bar: papier op");
  }
  const std::string text = readAll(captured);
  EXPECT_EQ(text.find("\r\r"), std::string::npos) << text;
  std::vector<std::string> texts;
  for (const auto& l : linesOf(text)) texts.push_back(textOf(l));
  EXPECT_EQ(texts, std::vector<std::string>{"Bar: papier op"});
  ASSERT_EQ(fileLines().size(), 1u);
  EXPECT_EQ(textOf(fileLines()[0]), "Bar: papier op");
}

// A printer switched off with its job offered every second, for a week: two
// lines per ten minutes, and not one occurrence lost from the count.
TEST_F(LogFile, SimulatedWeekOfOneFailingPrinter) {
  ASSERT_TRUE(logOpenFile(path(), kLimit));
  quiet(true);
  const std::string failure =
      "Bar: printer niet bereikbaar op 192.168.1.50:9100 (staat hij aan en in hetzelfde netwerk?) "
      "(probeert het zo opnieuw)";
  const long week = 7 * 24 * 3600;
  for (long s = 0; s < week; ++s) {
    logLine(failure);
    now_ += 1s;
  }
  now_ += 1s;
  logLine("Gestopt via het scherm");
  quiet(false);
  EXPECT_FALSE(std::filesystem::exists(path() + ".1"));
  EXPECT_LE(std::filesystem::file_size(path()), 400000u);
  long written = 0, counted = 0;
  for (const auto& l : fileLines()) {
    const std::string t = textOf(l);
    if (t == failure) {
      ++written;
    } else if (startsWith(t, "Herhaald (")) {
      counted += std::stol(t.substr(10));
      EXPECT_TRUE(endsWith(t, "): " + failure)) << t;
    }
  }
  EXPECT_EQ(written, week / 600);
  EXPECT_EQ(written + counted, week);
}

// Lines that all differ: the file moves aside each time it passes its limit,
// so there are never more than two files, each at most the limit plus a line,
// and together they hold the newest lines without a gap.
TEST_F(LogFile, MovedAsideAtTheLimitTwoFilesAtMost) {
  {
    std::ofstream(path() + ".1") << "old\n";
    setPathMode(path() + ".1", 0644);
  }
  ASSERT_TRUE(logOpenFile(path(), kLimit));
  expectPrivate(path() + ".1");
  quiet(true);
  const long n = 90000;  // about 6 MiB
  const std::string filler(40, '-');
  for (long i = 0; i < n; ++i) {
    logLine("regel " + std::to_string(i) + " " + filler);
    now_ += 1s;
    if (i % 5000 == 0) {
      EXPECT_LE(std::filesystem::file_size(path()), static_cast<uintmax_t>(kLimit) + 100) << i;
    }
  }
  quiet(false);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"zendoor.log", "zendoor.log.1"}));
  for (const auto& p : {path(), path() + ".1"}) {
    EXPECT_LE(std::filesystem::file_size(p), static_cast<uintmax_t>(kLimit) + 100) << p;
    expectPrivate(p);
  }
  auto older = linesOf(readAll(path() + ".1"));
  auto newer = linesOf(readAll(path()));
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  // Moved aside only once it had passed the limit.
  EXPECT_GT(std::filesystem::file_size(path() + ".1"), static_cast<uintmax_t>(kLimit));
  EXPECT_EQ(textOf(newer.back()), "regel " + std::to_string(n - 1) + " " + filler);
  const long lastOld = std::stol(textOf(older.back()).substr(6));
  const long firstNew = std::stol(textOf(newer.front()).substr(6));
  EXPECT_EQ(firstNew, lastOld + 1);
  EXPECT_EQ(static_cast<long>(newer.size()), n - 1 - lastOld);
}

TEST_F(LogFile, NoLineLongerThanItsCap) {
  ASSERT_TRUE(logOpenFile(path(), kLimit));
  quiet(true);
  logLine("Bar: " + std::string(1000000, 'x'));
  logLine(std::string(3000, '\xC3') + "!");  // invalid UTF-8, one code point a byte
  quiet(false);
  const auto lines = fileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(textOf(lines[0]), "Bar: " + std::string(kLogLineMax - 5, 'x') + "\xE2\x80\xA6");
  EXPECT_LE(lines[1].size(), 20 + kLogLineMax * 3 + 3);
}

}  // namespace
}  // namespace zd
