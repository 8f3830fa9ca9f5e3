// Leaving the process that the system's application launcher started.
//
// macOS's LaunchServices remembers the process it started for an application
// bundle: opening the application again only re-activates that process, which
// has no window and so shows nothing. A bridge started that way (from the
// Finder, the Dock or Spotlight: no -achtergrond, the executable inside a
// bundle, not yet handed off) therefore starts itself again as a detached child
// in a session of its own, marked so the child does not hand off again, and the
// launched process ends with status 0. The next open then starts a new process,
// which meets the running bridge on the control address and opens its page.
//
// The decision is a pure function, the same on every system; the one platform
// fact (was this process started by the application launcher?) comes from the
// half (handoff_darwin.cpp / handoff_linux.cpp / handoff_windows.cpp). Thread-safety:
// takeHandOffMarker changes the process environment, so it belongs to start-up,
// before other threads run; spawnDetached only reads it; shouldHandOff is pure.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/error.h"

namespace zd {

// The environment variable that marks the hand-off child.
inline constexpr const char* kHandOffMarker = "KOVRA_ZENDOOR_HANDOFF";

struct LaunchFacts {
  bool background = false;        // -achtergrond given (a login start)
  bool handedOff = false;         // this process is already the hand-off child
  bool byAppLauncher = false;     // started by the system's application launcher
  std::string executable;         // the program path as the system reported it
};

// True when this start should hand the bridge to a detached child: started by
// the application launcher from inside an application bundle, in the
// foreground, and not handed off before.
bool shouldHandOff(const LaunchFacts& facts);

// Whether the system's application launcher started this process (macOS: its
// parent is launchd, as for every start through LaunchServices; elsewhere never).
bool startedByAppLauncher();

// Whether the marker is set; removes it from this process's environment, so
// programs the bridge starts later do not inherit it.
bool takeHandOffMarker();

// Hands the bridge to a detached child: this program (its path as the system
// reported it) with the same arguments, through spawnDetached.
Error handOff(const std::vector<std::string>& args);

// Starts `program` with `args` (args[0] included) in a new session, with this
// process's environment plus the marker, without waiting for it. On success
// *pid is the child's process id.
Error spawnDetached(const std::string& program, const std::vector<std::string>& args, pid_t* pid);

}  // namespace zd
