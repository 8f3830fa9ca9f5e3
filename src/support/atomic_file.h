// Whole-file saves that a crash or a power cut cannot leave half written: the
// text goes to a fresh temporary sibling (path + ".tmp", mode 0600, so a stale
// wider-mode leftover never exposes what is written), is flushed to disk, and
// then replaces the file in one rename. Readers see the old or the new text,
// never a mix. Callers serialise saves of one path themselves.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace zd {

// Replaces the file at path with text. On failure the error names the step and
// the path ("open …", "write …", "close …", "rename …"); the old file stays.
Error writeFileAtomic(const std::string& path, std::string_view text);

}  // namespace zd
