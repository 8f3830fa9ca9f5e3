// The one small-file writer and reader, on every system: the platform's own
// calls (sync, replace, folder flush) are fs.h's.
#include "support/file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/fs.h"
#include "support/sys.h"

namespace zd {

namespace {
Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::plain(what + " " + path + ": " + errorText(err));
}

constexpr std::size_t kWriteChunk = 65536;
}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string path, mode_t mode)
    : path_(std::move(path)), tmp_(path_ + ".tmp") {
  (void)removeFile(tmp_);
  fd_ = openFresh(tmp_, static_cast<int>(mode));
  if (fd_ < 0) {
    err_ = sysError("open", tmp_, errno);
    return;
  }
  setFdMode(fd_, static_cast<int>(mode));  // the process's umask may have narrowed it
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) closeFd(fd_);
  if (!replaced_) (void)removeFile(tmp_);
}

void AtomicFileWriter::write(std::string_view piece) {
  if (err_) return;
  pending_.append(piece);
  if (pending_.size() >= kWriteChunk) flush();
}

void AtomicFileWriter::flush() {
  std::size_t done = 0;
  while (!err_ && done < pending_.size()) {
    ssize_t n = writeFd(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err_ = sysError("write", tmp_, errno);
    else
      done += static_cast<std::size_t>(n);
  }
  pending_.clear();
}

Error AtomicFileWriter::finish() {
  if (finished_ || fd_ < 0) return err_;
  flush();
  // Only bytes on disk may replace the target: a failed flush is a failed save.
  if (!err_ && syncFd(fd_) != 0) err_ = sysError("fsync", tmp_, errno);
  if (closeFd(fd_) != 0 && !err_) err_ = sysError("close", tmp_, errno);
  fd_ = -1;
  finished_ = true;
  return err_;
}

Error AtomicFileWriter::replace() {
  if (Error e = finish()) return e;
  if (renameReplacing(tmp_, path_) != 0) {
    err_ = sysError("rename", tmp_, errno);
    return err_;
  }
  replaced_ = true;
  // The file has its new bytes, but only once the folder is on disk does the
  // rename hold after a power cut.
  if (syncFolderOf(path_) != 0) err_ = sysError("fsync the folder of", path_, errno);
  return err_;
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFileWriter f(path, mode);
  f.write(data);
  return f.replace();
}

bool readSmallFile(const std::string& path, std::size_t limit, std::string& out) {
  int fd = openRead(path);
  if (fd < 0) return false;
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = readFd(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<size_t>(n) > limit) {
      closeFd(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  closeFd(fd);
  out = std::move(data);
  return true;
}

}  // namespace zd
