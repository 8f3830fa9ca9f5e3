// Small files of the data folder. A save never leaves half a file: the bytes go
// to a fresh temporary file beside the target (path + ".tmp"), made with the
// final mode (an old temporary file, perhaps with a wider mode, is removed
// first), are flushed to disk, and the temporary file is then renamed over the
// target, after which the folder is flushed too, so the save survives a power
// cut. A failed write, flush or rename is a failed save (the target keeps what
// it held); a failed flush of the folder after the rename is reported as a
// failure too, though the target already has the new bytes. Callers serialise
// saves of one path; different paths may be saved from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace zd {

// One save, written in pieces: a long text never has to stand in memory whole.
// The temporary file is removed when the save ends without replace().
class AtomicFileWriter {
 public:
  AtomicFileWriter(std::string path, mode_t mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Appends a piece; the first failure is kept and later pieces are ignored.
  void write(std::string_view piece);
  // Flushes and closes the temporary file; the first failure of the save so far.
  Error finish();
  // Renames the finished temporary file over the target and flushes the folder.
  Error replace();

 private:
  void flush();

  std::string path_, tmp_;
  int fd_ = -1;
  std::string pending_;
  Error err_;
  bool finished_ = false;
  bool replaced_ = false;
};

// Writes data to path in one step, the new file having mode. On failure path
// keeps what it held.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file of at most limit bytes; false when it is missing,
// unreadable or larger.
bool readSmallFile(const std::string& path, std::size_t limit, std::string& out);

}  // namespace zd
