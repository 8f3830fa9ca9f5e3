// The Windows rules of start at login, pure and compiled everywhere: the Run
// value's command line and the installed-place rule (under Program Files).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autostart.h"

namespace zd {
namespace {

TEST(WindowsRules, RunValueQuotesThePathAndStartsInTheBackground) {
  EXPECT_EQ(windowsRunCommand("C:\\Program Files\\Kovra Zendoor\\kovra-zendoor.exe"),
            "\"C:\\Program Files\\Kovra Zendoor\\kovra-zendoor.exe\" -achtergrond");
}

TEST(WindowsRules, OnlyUnderProgramFilesAndOutsideBuildFolders) {
  const std::vector<std::string> folders = {"C:\\Program Files", "C:\\Program Files (x86)\\"};
  struct Case {
    const char* path;
    bool installed;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Kovra Zendoor\\kovra-zendoor.exe", true},
      {"c:/program files/Kovra Zendoor/kovra-zendoor.exe", true},  // case and slashes do not matter
      {"C:\\Program Files (x86)\\Kovra Zendoor\\kovra-zendoor.exe", true},
      {"C:\\Program Files\\Kovra Zendoor\\café\\kovra-zendoor.exe", true},
      {"C:\\Users\\winkel\\Downloads\\kovra-zendoor.exe", false},
      {"D:\\Program Files\\Kovra Zendoor\\kovra-zendoor.exe", false},
      {"C:\\Program FilesX\\kovra-zendoor.exe", false},  // a folder that only starts the same
      {"C:\\Program Files\\Kovra Zendoor\\build-windows\\kovra-zendoor.exe", false},
      {"C:\\Program Files\\Kovra Zendoor\\Temp\\kovra-zendoor.exe", false},
      {"C:\\Program Files\\..\\Users\\kovra-zendoor.exe", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string problem = windowsPathProblem(c.path, folders);
    if (c.installed)
      EXPECT_EQ(problem, "") << c.path;
    else
      EXPECT_EQ(problem, kWindowsLocationMessage) << c.path;
  }
  EXPECT_EQ(windowsPathProblem("C:\\Program Files\\Kovra Zendoor\\kovra-zendoor.exe", {}), kWindowsLocationMessage);
}

}  // namespace
}  // namespace zd
