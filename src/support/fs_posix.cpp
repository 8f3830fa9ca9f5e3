// File system calls on macOS and Linux.
#include "support/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zd {

std::filesystem::path pathFromText(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string textOfPath(const std::filesystem::path& path) { return path.string(); }

int openRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int openAppend(const std::string& path, int mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
}
int openTruncate(const std::string& path, int mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}
int openFresh(const std::string& path, int mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
}
ssize_t readFd(int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); }
ssize_t writeFd(int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); }
int closeFd(int fd) { return ::close(fd); }

long long fdSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool truncateFd(int fd) { return ::ftruncate(fd, 0) == 0; }
bool setFdMode(int fd, int mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }
bool setPathMode(const std::string& path, int mode) { return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0; }

int syncFd(int fd) { return ::fsync(fd); }

int renameReplacing(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

int syncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) {
    errno = err;
    return -1;
  }
  return 0;
}
int removeFile(const std::string& path) { return ::unlink(path.c_str()); }
int makeDir(const std::string& path, int mode) { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string currentDir() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace zd
