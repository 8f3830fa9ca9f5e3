// The data directory's half for Linux and other XDG systems.
#include "config.h"

namespace zd {

std::string platformDataDir() { return xdgDataDir(envOr("HOME"), envOr("XDG_CONFIG_HOME")); }

}  // namespace zd
