// Login start's macOS half: a launch agent in ~/Library/LaunchAgents, unloaded
// with launchctl before it is removed (unless this bridge is the agent's own
// job, which stays until it ends); start at login only from an application
// bundle in its final place. The executable path is the one the system reported
// at start, symbolic links left as they are.
#include <mach-o/dyld.h>

#include <vector>

#include "autostart.h"
#include "config.h"
#include "support/sys.h"

namespace zd {

Error loginFileAt(const std::string& home, const std::string&, std::string& out) {
  return launchAgentPath(home, out);
}

std::string loginFileText(const std::string& programPath) { return launchAgentText(programPath); }

void beforeLoginFileRemoved(const std::string& file) { switchOffLaunchAgent(file, envOr("XPC_SERVICE_NAME")); }

std::string locationProblem(const std::string& path, const std::string&) { return macPathProblem(path); }

Error saveLoginEntry(const std::string& where, const std::string& text) { return writeLoginFile(where, text); }

Error removeLoginEntry(const std::string& where) { return removeLoginFile(where); }

std::string locationMessage() { return kMacLocationMessage; }

std::string startListName() { return macStartList(macosMajorVersion()); }

std::string systemExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

}  // namespace zd
