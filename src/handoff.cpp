#include "handoff.h"

#include <cstdlib>
#include <cstring>

#include "autostart.h"
#include "support/process.h"
#include "support/text.h"

namespace zd {

bool shouldHandOff(const LaunchFacts& facts) {
  if (facts.background || facts.handedOff || !facts.byAppLauncher) return false;
  // Only a bundle is started by LaunchServices and re-activated by it.
  return contains(facts.executable, ".app/Contents/MacOS/");
}

bool takeHandOffMarker() { return takeEnv(kHandOffMarker); }

Error spawnDetached(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  return startDetached(program, args, kHandOffMarker, "1", pid);
}

Error handOff(const std::vector<std::string>& args) {
  std::string program;
  if (Error e = programPath(program)) return e;
  pid_t pid = -1;
  return spawnDetached(program, args, &pid);
}

}  // namespace zd
