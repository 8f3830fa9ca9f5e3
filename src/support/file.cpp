#include "support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zd {

namespace {
Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::plain(what + " " + path + ": " + std::strerror(err));
}
}  // namespace

namespace {
constexpr std::size_t kWriteChunk = 65536;

// Flushes the folder that holds path, so a rename in it survives a power cut.
Error syncFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // A file system that cannot flush a folder (EINVAL) has nothing more to do.
  if (rc != 0 && err != EINVAL) return sysError("fsync", dir, err);
  return {};
}
}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string path, mode_t mode)
    : path_(std::move(path)), tmp_(path_ + ".tmp") {
  ::unlink(tmp_.c_str());
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) {
    err_ = sysError("open", tmp_, errno);
    return;
  }
  ::fchmod(fd_, mode);  // the process's umask may have narrowed it
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!replaced_) ::unlink(tmp_.c_str());
}

void AtomicFileWriter::write(std::string_view piece) {
  if (err_) return;
  pending_.append(piece);
  if (pending_.size() >= kWriteChunk) flush();
}

void AtomicFileWriter::flush() {
  std::size_t done = 0;
  while (!err_ && done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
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
  if (!err_ && ::fsync(fd_) != 0) err_ = sysError("fsync", tmp_, errno);
  if (::close(fd_) != 0 && !err_) err_ = sysError("close", tmp_, errno);
  fd_ = -1;
  finished_ = true;
  return err_;
}

Error AtomicFileWriter::replace() {
  if (Error e = finish()) return e;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    err_ = sysError("rename", tmp_, errno);
    return err_;
  }
  replaced_ = true;
  // The file has its new bytes, but only once the folder is on disk does the
  // rename hold after a power cut.
  err_ = syncFolder(path_);
  return err_;
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFileWriter f(path, mode);
  f.write(data);
  return f.replace();
}

bool readSmallFile(const std::string& path, std::size_t limit, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return true;
}

}  // namespace zd
