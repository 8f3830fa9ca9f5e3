// The system opener on macOS: "open" hands a URL to the default browser.
#include "kassa.h"

namespace zd {

const char* systemOpener() { return "open"; }

}  // namespace zd
