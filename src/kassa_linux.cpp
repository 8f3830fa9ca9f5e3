// The system opener on Linux and other XDG desktops.
#include "kassa.h"

namespace zd {

const char* systemOpener() { return "xdg-open"; }

}  // namespace zd
