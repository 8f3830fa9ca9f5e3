#include "support/sys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#if defined(__linux__)
#include <linux/sockios.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/syslimits.h>
#include <libproc.h>
#include <mach/mach_time.h>
#include <malloc/malloc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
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

bool openPipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (!setCloseOnExec(fds[i]) || !setNonBlocking(fds[i], true)) {
      closeKeepingErrno(fds[0]);
      closeKeepingErrno(fds[1]);
      return false;
    }
  }
  return true;
#endif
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

std::optional<std::size_t> openFileLimit(std::size_t unlimited) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
  return rl.rlim_cur == RLIM_INFINITY ? unlimited : static_cast<std::size_t>(rl.rlim_cur);
}

std::optional<std::size_t> raiseOpenFileLimit(std::size_t ceiling) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY || target > static_cast<rlim_t>(ceiling)) target = static_cast<rlim_t>(ceiling);
#if defined(__APPLE__)
  // The system's own per-process ceiling, which setrlimit enforces.
  target = std::min<rlim_t>(target, OPEN_MAX);
  int perProcess = 0;
  size_t size = sizeof perProcess;
  if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 && perProcess > 0)
    target = std::min<rlim_t>(target, static_cast<rlim_t>(perProcess));
#endif
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
    rlimit want = rl;
    want.rlim_cur = target;
    // Refused (a ceiling of the system below ours): the old limit stays in force.
    (void)::setrlimit(RLIMIT_NOFILE, &want);
  }
  return openFileLimit(ceiling);
}

std::string errorText(int err) { return std::strerror(err); }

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

int macosMajorVersion() {
#if defined(__APPLE__)
  char buf[64] = {0};
  size_t len = sizeof buf - 1;
  if (::sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) != 0) return 0;
  return std::atoi(buf);
#else
  return 0;
#endif
}

bool mayBeLocalNetworkRefusal(int err) { return err == EHOSTUNREACH && macosMajorVersion() >= 15; }

bool runningUnderWine() { return false; }

bool isUnreachableError(int err) {
  if (err == ENETDOWN || err == ENETUNREACH || err == EHOSTDOWN || err == EHOSTUNREACH) return true;
#if defined(ENONET)
  if (err == ENONET) return true;
#endif
  return false;
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator stands in for malloc; its runtime has this.
extern "C" void __sanitizer_purge_allocator();
#endif

void releaseFreeMemory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
#if defined(__APPLE__)
  ::malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

// An address text; an IPv4-mapped IPv6 address as its IPv4 form.
std::string peerText(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return ::inet_ntop(AF_INET, &v4, buf, sizeof buf) ? buf : "";
  }
  return ::inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

std::string peerText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

}  // namespace

#if defined(__APPLE__)
namespace {

// The process's TCP connections on localPort, each by its instance number.
std::optional<std::map<uint64_t, std::string>> tcpConnectionsOf(pid_t pid, int localPort) {
  int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return std::nullopt;
  // Room for descriptors opened meanwhile.
  std::vector<proc_fdinfo> fds(static_cast<size_t>(bytes) / sizeof(proc_fdinfo) + 64);
  bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (bytes <= 0) return std::nullopt;
  fds.resize(static_cast<size_t>(bytes) / sizeof(proc_fdinfo));
  std::map<uint64_t, std::string> out;
  for (const proc_fdinfo& f : fds) {
    if (f.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    if (::proc_pidfdinfo(pid, f.proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != static_cast<int>(sizeof si))
      continue;
    if (si.psi.soi_kind != SOCKINFO_TCP) continue;
    const tcp_sockinfo& t = si.psi.soi_proto.pri_tcp;
    if (t.tcpsi_state == TSI_S_LISTEN || ntohs(static_cast<uint16_t>(t.tcpsi_ini.insi_lport)) != localPort) continue;
    out[t.tcpsi_ini.insi_gencnt] = (t.tcpsi_ini.insi_vflag & INI_IPV4)
                                       ? peerText(t.tcpsi_ini.insi_faddr.ina_46.i46a_addr4)
                                       : peerText(t.tcpsi_ini.insi_faddr.ina_6);
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, int>> tcpPeersOf(pid_t pid, int localPort) {
  // Two looks: what both saw was held throughout.
  auto first = tcpConnectionsOf(pid, localPort);
  auto second = tcpConnectionsOf(pid, localPort);
  if (!first || !second) return std::nullopt;
  std::map<std::string, int> peers;
  for (const auto& [id, peer] : *first)
    if (second->count(id)) peers[peer]++;
  return peers;
}
#else
namespace {

// The inodes of the process's sockets.
std::optional<std::set<unsigned long>> socketInodes(const std::string& dir) {
  DIR* d = ::opendir((dir + "/fd").c_str());
  if (d == nullptr) return std::nullopt;
  std::set<unsigned long> inodes;
  while (dirent* e = ::readdir(d)) {
    char link[64] = {};
    const std::string path = dir + "/fd/" + e->d_name;
    unsigned long inode = 0;
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::sscanf(link, "socket:[%lu]", &inode) == 1)
      inodes.insert(inode);
  }
  ::closedir(d);
  return inodes;
}

}  // namespace

std::optional<std::map<std::string, int>> tcpPeersOf(pid_t pid, int localPort) {
  // The process's sockets before and after reading the system's connection
  // tables (seen from the process's own network namespace): what both saw was
  // held throughout.
  const std::string dir = "/proc/" + std::to_string(pid);
  auto before = socketInodes(dir);
  if (!before) return std::nullopt;
  // By inode: the tables are read in pieces while connections come and go, so
  // one connection can be listed twice.
  std::map<unsigned long, std::string> found;
  for (const bool v6 : {false, true}) {
    std::ifstream table(dir + (v6 ? "/net/tcp6" : "/net/tcp"));
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
      // sl local:port remote:port st queues timer retransmits uid timeout inode
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const auto lc = local.rfind(':'), rc = remote.rfind(':');
      if (lc == std::string::npos || rc == std::string::npos || !before->count(inode)) continue;
      if (std::strtol(local.c_str() + lc + 1, nullptr, 16) != localPort || st == "0A") continue;  // 0A: listening
      // The address as the kernel stores it, 32-bit words in this machine's order.
      const std::string hex = remote.substr(0, rc);
      if (hex.size() != (v6 ? 32u : 8u)) continue;
      unsigned char raw[16] = {};
      for (size_t w = 0; w < hex.size() / 8; ++w) {
        const uint32_t word = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
        std::memcpy(raw + w * 4, &word, 4);
      }
      if (v6) {
        in6_addr a{};
        std::memcpy(&a, raw, 16);
        found[inode] = peerText(a);
      } else {
        in_addr a{};
        std::memcpy(&a, raw, 4);
        found[inode] = peerText(a);
      }
    }
  }
  auto after = socketInodes(dir);
  if (!after) return std::nullopt;
  std::map<std::string, int> peers;
  for (const auto& [inode, peer] : found)
    if (after->count(inode)) peers[peer]++;
  return peers;
}
#endif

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
