// The data directory's macOS half: the per-user Application Support folder.
#include "config.h"

namespace zd {

std::string platformDataDir() { return macDataDir(envOr("HOME")); }

}  // namespace zd
