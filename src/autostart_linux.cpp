// Login start's half for Linux and other XDG desktops: an autostart desktop
// entry under $XDG_CONFIG_HOME (or ~/.config), nothing to run before it is
// removed; start at login only from an installed place. The executable path
// comes from /proc, without the mark of a program file replaced while running.
#include <unistd.h>

#include "autostart.h"

namespace zd {

Error loginFileAt(const std::string& home, const std::string& xdgConfigHome, std::string& out) {
  return autostartEntryPath(home, xdgConfigHome, out);
}

std::string loginFileText(const std::string& programPath) { return desktopEntryText(programPath); }

// The session reads the entry afresh at each login; nothing is loaded now.
void beforeLoginFileRemoved(const std::string&) {}

std::string locationProblem(const std::string& path, const std::string& home) {
  return linuxPathProblem(path, home);
}

Error saveLoginEntry(const std::string& where, const std::string& text) { return writeLoginFile(where, text); }

Error removeLoginEntry(const std::string& where) { return removeLoginFile(where); }

std::string locationMessage() { return kLinuxLocationMessage; }

std::string startListName() { return kLinuxStartList; }

std::string systemExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return liveProgramPath(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace zd
