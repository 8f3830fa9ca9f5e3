#include "support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zd {

namespace {
Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::plain(what + " " + path + ": " + std::strerror(err));
}
}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return sysError("open", tmp, errno);
  ::fchmod(fd, mode);  // the process's umask may have narrowed it
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sysError("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  if (::close(fd) != 0) return sysError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp, errno);
  return {};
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
