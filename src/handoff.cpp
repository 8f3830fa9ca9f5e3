#include "handoff.h"

#include <spawn.h>

#include <cstdlib>
#include <cstring>

#include "autostart.h"
#include "support/text.h"

extern char** environ;

namespace zd {

bool shouldHandOff(const LaunchFacts& facts) {
  if (facts.background || facts.handedOff || !facts.byAppLauncher) return false;
  // Only a bundle is started by LaunchServices and re-activated by it.
  return contains(facts.executable, ".app/Contents/MacOS/");
}

bool takeHandOffMarker() {
  const char* v = std::getenv(kHandOffMarker);
  const bool set = v != nullptr && *v != '\0';
  ::unsetenv(kHandOffMarker);
  return set;
}

Error spawnDetached(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const std::string marker = std::string(kHandOffMarker) + "=1";
  const std::string prefix = std::string(kHandOffMarker) + "=";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(marker.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0)
    return Error::plain(std::string("posix_spawnattr_init: ") + std::strerror(rc));
  // A session of its own: nothing that ends the launched process's group or
  // session reaches the bridge.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  if (rc == 0) rc = posix_spawn(&child, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::plain("start " + program + ": " + std::strerror(rc));
  if (pid) *pid = child;
  return {};
}

Error handOff(const std::vector<std::string>& args) {
  std::string program;
  if (Error e = programPath(program)) return e;
  pid_t pid = -1;
  return spawnDetached(program, args, &pid);
}

}  // namespace zd
