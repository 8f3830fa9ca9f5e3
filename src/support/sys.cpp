#include "support/sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__linux__)
#include <linux/sockios.h>
#endif
#if defined(__APPLE__)
#include <libproc.h>
#include <mach/mach_time.h>
#endif

// Linux (and the BSDs) set close-on-exec and non-blocking atomically at
// creation; macOS has neither flag and gets them from fcntl right after.
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
#define ZD_ATOMIC_SOCKET_FLAGS 1
#endif

namespace zd {

namespace {
[[maybe_unused]] bool setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Where send() has no flag against SIGPIPE, the socket itself carries it.
void noSigPipe(int fd) {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

// close() that keeps the errno of the failure being reported.
[[maybe_unused]] void closeKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}
}  // namespace

std::optional<long> unsentBytes(int fd) {
#if defined(__linux__) && defined(SIOCOUTQ)
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) == 0) return n;
#elif defined(__APPLE__) && defined(SO_NWRITE)
  int n = 0;
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) == 0) return n;
#else
  (void)fd;
#endif
  return std::nullopt;
}

bool setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

int openSocket(int family, int type, int protocol, bool nonBlocking) {
#if defined(ZD_ATOMIC_SOCKET_FLAGS)
  int fd = ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
  if (fd < 0) return -1;
#else
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  if (!setCloseOnExec(fd) || (nonBlocking && !setNonBlocking(fd, true))) {
    closeKeepingErrno(fd);
    return -1;
  }
#endif
  noSigPipe(fd);
  return fd;
}

int acceptSocket(int listenFd) {
#if defined(ZD_ATOMIC_SOCKET_FLAGS)
  // The accepted socket never inherits the listener's non-blocking mode here.
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
#else
  // Here it may inherit the listener's non-blocking mode: clear it.
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return -1;
  if (!setCloseOnExec(fd) || !setNonBlocking(fd, false)) {
    closeKeepingErrno(fd);
    return -1;
  }
#endif
  noSigPipe(fd);
  return fd;
}

ssize_t sendNoSignal(int fd, const void* data, size_t len, int flags) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, len, flags | MSG_NOSIGNAL);
#else
  // Sockets from elsewhere (a library, a test's peer) may lack the option yet.
  noSigPipe(fd);
  return ::send(fd, data, len, flags);
#endif
}

std::string hostName() {
  // No fixed maximum on every system: ask, and never go below the 255 bytes
  // a host name may have.
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  size_t size = static_cast<size_t>(std::clamp(max, 255L, 4096L)) + 1;
  std::vector<char> buf(size, '\0');
  if (::gethostname(buf.data(), size - 1) != 0) return "";
  buf[size - 1] = '\0';
  return std::string(buf.data());
}

bool isUnreachableError(int err) {
  if (err == ENETDOWN || err == ENETUNREACH || err == EHOSTDOWN || err == EHOSTUNREACH) return true;
#if defined(ENONET)
  if (err == ENONET) return true;
#endif
  return false;
}

#if defined(__APPLE__)
std::optional<ProcessUsage> processUsage(pid_t pid) {
  proc_taskinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info))
    return std::nullopt;
  // Task times count Mach time units, which are nanoseconds only on Intel.
  mach_timebase_info_data_t tb{};
  ::mach_timebase_info(&tb);
  const double ns = static_cast<double>(info.pti_total_user + info.pti_total_system) *
                    static_cast<double>(tb.numer) / static_cast<double>(tb.denom ? tb.denom : 1);
  ProcessUsage u;
  u.residentKb = static_cast<long>(info.pti_resident_size / 1024);
  u.threads = info.pti_threadnum;
  u.cpuSeconds = ns / 1e9;
  return u;
}
#else
std::optional<ProcessUsage> processUsage(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  if (!status) return std::nullopt;
  ProcessUsage u;
  for (std::string line; std::getline(status, line);) {
    auto figure = [&](const char* key, long& out) {
      const std::string k = std::string(key) + ":";
      if (line.rfind(k, 0) == 0) out = std::atol(line.c_str() + k.size());
    };
    figure("VmRSS", u.residentKb);
    figure("VmHWM", u.peakResidentKb);
    figure("RssAnon", u.anonymousKb);
    figure("Threads", u.threads);
  }
  // Fields 14 and 15 of stat, counted after the command name (which may hold
  // spaces and parentheses), are user and system time in clock ticks.
  std::ifstream stat(dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = all.rfind(')');
  if (close != std::string::npos && close + 2 <= all.size()) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long ut = -1, st = -1;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) ut = std::atol(field.c_str());
      if (i == 15) st = std::atol(field.c_str());
    }
    if (ut >= 0 && st >= 0)
      u.cpuSeconds = static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return u;
}
#endif

}  // namespace zd
