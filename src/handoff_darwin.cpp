// The hand-off's macOS half: LaunchServices has launchd start an application,
// so a process it started has launchd (process 1) as its parent. A start from a
// shell or a test has another parent; a login start passes -achtergrond.
#include <unistd.h>

#include "handoff.h"

namespace zd {

bool startedByAppLauncher() { return ::getppid() == 1; }

}  // namespace zd
