// The system opener on macOS: "open" hands a URL to the default browser.
#include "kassa.h"

#include "support/process.h"

namespace zd {

const char* systemOpener() { return "open"; }

// "open" hands the address to LaunchServices and says little; what it says stays visible.
bool quietOpener() { return false; }

void openWithSystem(const std::string& url, const std::function<void(bool ok)>& done) {
  startCommand(systemOpener(), {systemOpener(), url}, done);
}

}  // namespace zd
