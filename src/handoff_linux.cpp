// The hand-off's half for Linux and other systems: their desktops start a new
// process for every open, so there is nothing to leave.
#include "handoff.h"

namespace zd {

bool startedByAppLauncher() { return false; }

}  // namespace zd
