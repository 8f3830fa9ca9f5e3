// Small files of the data folder. A save never leaves half a file: the bytes go
// to a fresh temporary file beside the target, made with the final mode (an
// old temporary file, perhaps with a wider mode, is removed first), which is
// then renamed over the target. Callers serialise saves of one path; different
// paths may be saved from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace zd {

// Writes data to path in one step (path + ".tmp", then a rename), the new file
// having mode. On failure path keeps what it held.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file of at most limit bytes; false when it is missing,
// unreadable or larger.
bool readSmallFile(const std::string& path, std::size_t limit, std::string& out);

}  // namespace zd
