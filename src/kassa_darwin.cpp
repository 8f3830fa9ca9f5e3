// The system opener on macOS: "open" hands a URL to the default browser.
#include "kassa.h"

#include "support/process.h"

namespace zd {

const char* systemOpener() { return "open"; }

void openWithSystem(const std::string& url, const std::function<void()>& failed) {
  startCommand(systemOpener(), {systemOpener(), url}, failed);
}

}  // namespace zd
