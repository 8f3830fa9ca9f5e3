// The system opener on Linux and other XDG desktops.
#include "kassa.h"

#include "support/process.h"

namespace zd {

const char* systemOpener() { return "xdg-open"; }

// xdg-open tries browser after browser and tells the terminal about each that
// fails; the browser it starts writes there too. The "Scherm:" line says what matters.
bool quietOpener() { return true; }

void openWithSystem(const std::string& url, const std::function<void(bool ok)>& done) {
  startCommand(systemOpener(), {systemOpener(), url}, done, CommandOutput::Discard);
}

}  // namespace zd
