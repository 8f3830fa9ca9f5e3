#include "support/atomic_file.h"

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

Error writeFileAtomic(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("write", tmp, e);
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  if (::close(fd) != 0) return sysError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp, errno);
  return {};
}

}  // namespace zd
