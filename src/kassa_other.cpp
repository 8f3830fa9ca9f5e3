// The system opener on Linux and other XDG desktops.
#include "kassa.h"

namespace zd {

const char* systemOpener() { return "xdg-open"; }

// xdg-open tries browser after browser and tells the terminal about each that
// fails; the browser it starts writes there too. The "Scherm:" line says what matters.
bool quietOpener() { return true; }

}  // namespace zd
