// The system opener on Linux and other XDG desktops.
#include "kassa.h"

#include "support/process.h"

namespace zd {

const char* systemOpener() { return "xdg-open"; }

void openWithSystem(const std::string& url, const std::function<void()>& failed) {
  startCommand(systemOpener(), {systemOpener(), url}, failed);
}

}  // namespace zd
