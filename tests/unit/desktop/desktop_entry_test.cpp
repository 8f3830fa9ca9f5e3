// The Linux login-start entry as desktops read it: written for odd program
// paths, checked with the desktop's own tools where they are installed
// (desktop-file-validate; gio launch, which starts what the entry names), a
// path a desktop entry cannot hold refused with its own message, and the path
// of a program file replaced while running taken without the system's mark.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "autostart.h"
#include "fakes/bridge_process.h"
#include "fakes/test_env.h"
#include "support/fs.h"
#include "support/process.h"
#include "support/text.h"

namespace zd {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The exit status of a command found on the PATH, -1 when it cannot start.
int run(const std::vector<std::string>& args) { return runCommand(args[0], args); }

bool installed(const std::string& tool) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "", fakes::pathListSeparator()))
    if (!dir.empty() && isRegularFile(dir + "/" + tool)) return true;
  return false;
}

class TempFolder {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  fakes::TempDir dir_;
  std::filesystem::path path_ = pathFromText(dir_.path());
};

// The Exec line of an entry.
std::string execLine(const std::string& entry) {
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

// Desktops check that the first word of Exec names a program before they turn
// "%%" into "%": a path with "%" goes through the shell, any other stands first.
TEST(DesktopEntry, PathWithPercentStartsThroughTheShell) {
  EXPECT_EQ(execLine(desktopEntryText("/opt/100%/kovra-zendoor")),
            R"(Exec=/bin/sh -c "exec \\"\\$0\\" -achtergrond" /opt/100%%/kovra-zendoor)");
  EXPECT_EQ(execLine(desktopEntryText("/opt/100% zeker/kovra-zendoor")),
            R"(Exec=/bin/sh -c "exec \\"\\$0\\" -achtergrond" "/opt/100%% zeker/kovra-zendoor")");
  EXPECT_EQ(execLine(desktopEntryText("/usr/bin/kovra-zendoor")), "Exec=/usr/bin/kovra-zendoor -achtergrond");
}

// For every odd folder name: the desktop's validator accepts the entry, and
// the desktop's launcher starts exactly the program with -achtergrond.
TEST(DesktopEntry, DesktopParsersAcceptOddPathsAndStartExactlyTheProgram) {
  const bool validate = installed("desktop-file-validate");
  const bool gio = installed("gio");
  if (!validate && !gio) GTEST_SKIP() << "neither desktop-file-validate nor gio is installed";
  if (fakes::windowsSystem()) GTEST_SKIP() << "Linux desktop entries; most of these folder names are not Windows names";
  TempFolder t;
  const std::string names[] = {
      "per%cent",
      "x%f",
      "%u%U%k%c",
      "100%% zeker",
      "a\"b",
      "a`b",
      "a$b$(date)",
      "a\\b",
      "met spatie",
      "caf\xC3\xA9",
      "\xE2\x82\xAC \xE6\x97\xA5",
      "it's",
      "a;b&c|d",
      "x=y",
      "all %f \"`$\\ \xC3\xA9",
  };
  int n = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto dir = t.path() / std::to_string(n++) / name;
    std::filesystem::create_directories(dir);
    const std::string prog = (dir / "kovra-zendoor").string();
    const std::string out = (t.path() / "started").string();
    std::filesystem::remove(out);
    {
      // Writes how it was started: its own path, then its arguments, one a line.
      std::ofstream s(prog);
      s << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out << "'\n";
    }
    setPathMode(prog, 0755);
    const std::string entry = (t.path() / "kovra-zendoor.desktop").string();
    { std::ofstream(entry) << desktopEntryText(prog); }
    if (validate) {
      EXPECT_EQ(run({"desktop-file-validate", entry}), 0) << readAll(entry);
    }
    if (gio) {
      ASSERT_EQ(run({"gio", "launch", entry}), 0) << readAll(entry);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (readAll(out).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      EXPECT_EQ(readAll(out), prog + "\n-achtergrond\n") << readAll(entry);
    }
  }
}

// A desktop entry is UTF-8 text: a program path that is not cannot be written
// into one, so start at login is refused with its own message instead.
TEST(DesktopEntry, PathThatIsNotUtf8IsRefusedWithItsOwnMessage) {
  EXPECT_EQ(linuxPathProblem("/usr/bin/kovra-zendoor", "/home/a"), "");
  EXPECT_EQ(linuxPathProblem("/opt/caf\xC3\xA9/kovra-zendoor", "/home/a"), "");
  EXPECT_EQ(linuxPathProblem("/opt/caf\xE9/kovra-zendoor", "/home/a"), kLinuxNameMessage);
  EXPECT_EQ(linuxPathProblem("/home/a/.local/\xFF\xFE/kovra-zendoor", "/home/a"), kLinuxNameMessage);
  // Not installed: that message comes first, as installing also cures the name.
  EXPECT_EQ(linuxPathProblem("/tmp/\xFF/kovra-zendoor", "/home/a"), kLinuxLocationMessage);
  EXPECT_NE(std::string(kLinuxNameMessage), kLinuxLocationMessage);
}

// The system marks the path of a program file replaced while running (a
// package upgrade) with " (deleted)"; the entry names the file now installed there.
TEST(DesktopEntry, ReplacedProgramFileIsNamedWithoutTheMark) {
  TempFolder t;
  const std::string installedProg = (t.path() / "kovra-zendoor").string();
  const std::string marked = installedProg + " (deleted)";
  // Nothing there: no path at all, never the mark.
  EXPECT_EQ(liveProgramPath(marked), "");
  { std::ofstream(installedProg) << "nieuw"; }
  EXPECT_EQ(liveProgramPath(marked), installedProg);
  EXPECT_EQ(liveProgramPath(installedProg), installedProg);
  // A folder in its place is no program.
  std::filesystem::remove(installedProg);
  std::filesystem::create_directories(installedProg);
  EXPECT_EQ(liveProgramPath(marked), "");
  // A program whose own name ends that way, still in place.
  const std::string odd = (t.path() / "zendoor (deleted)").string();
  { std::ofstream(odd) << "x"; }
  EXPECT_EQ(liveProgramPath(odd), odd);
}

}  // namespace
}  // namespace zd
