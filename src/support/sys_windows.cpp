// sys.h on Windows: Winsock sockets that no started program inherits, a
// loopback socket pair as the wake-up pipe (WSAPoll waits on sockets only), and
// process figures from the Win32 API.
#include "support/sys.h"

// SIO_TCP_INFO is declared for Windows 10 1703 on; older systems refuse the
// call at run time and the program goes on without it.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <malloc.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/sock.h"
#include "support/win32.h"

namespace zd {

namespace {

// Winsock cannot say whether a socket is in non-blocking mode, so the sockets
// switched here are remembered (a socket number is reused only after its close,
// and a new socket starts blocking: openSocket and acceptSocket forget it).
std::mutex nonBlockingMu;
std::set<int>& nonBlockingSockets() {
  static std::set<int> s;
  return s;
}
void noteMode(int fd, bool nonBlocking) {
  std::lock_guard<std::mutex> lock(nonBlockingMu);
  if (nonBlocking)
    nonBlockingSockets().insert(fd);
  else
    nonBlockingSockets().erase(fd);
}
bool isNonBlocking(int fd) {
  std::lock_guard<std::mutex> lock(nonBlockingMu);
  return nonBlockingSockets().count(fd) != 0;
}

// Bytes each socket of openSocket took through sendNoSignal (under
// nonBlockingMu); unsentBytes sets them against what TCP reports as sent and
// not yet acknowledged.
std::map<int, unsigned long long>& sentBytes() {
  static std::map<int, unsigned long long> m;
  return m;
}
void resetSent(int fd) {
  std::lock_guard<std::mutex> lock(nonBlockingMu);
  sentBytes()[fd] = 0;
}
void addSent(int fd, unsigned long long n) {
  std::lock_guard<std::mutex> lock(nonBlockingMu);
  sentBytes()[fd] += n;
}

bool switchMode(int fd, bool on) {
  u_long v = on ? 1 : 0;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &v) != 0) {
    win::setErrnoFromWsa();
    return false;
  }
  return true;
}

void notInherited(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

int openSocket(int family, int type, int protocol, bool nonBlocking) {
  // Overlapped, as socket() makes them: Asio's I/O completion port needs that.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)
    s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);  // before Windows 7 SP1
  if (s == INVALID_SOCKET) {
    win::setErrnoFromWsa();
    return -1;
  }
  notInherited(s);
  const int fd = static_cast<int>(s);
  noteMode(fd, false);
  resetSent(fd);
  if (nonBlocking) {
    if (!switchMode(fd, true)) {
      int e = errno;
      ::closesocket(s);
      errno = e;
      return -1;
    }
    noteMode(fd, true);
  }
  return fd;
}

int acceptSocket(int listenFd) {
  SOCKET s = ::accept(static_cast<SOCKET>(listenFd), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    win::setErrnoFromWsa();
    return -1;
  }
  notInherited(s);
  const int fd = static_cast<int>(s);
  // An accepted socket takes the listener's mode on Windows; the contract says blocking.
  switchMode(fd, false);
  noteMode(fd, false);
  resetSent(fd);
  return fd;
}

ssize_t sendNoSignal(int fd, const void* data, size_t len, int flags) {
  const bool once = (flags & MSG_DONTWAIT) != 0 && !isNonBlocking(fd);
  flags &= ~MSG_DONTWAIT;
  if (once && !switchMode(fd, true)) return -1;
  const int n = static_cast<int>(len > (1u << 30) ? (1u << 30) : len);
  int r = ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), n, flags);
  int err = r == SOCKET_ERROR ? win::errnoFromWsa(WSAGetLastError()) : 0;
  if (once) switchMode(fd, false);
  if (r == SOCKET_ERROR) {
    errno = err;
    return -1;
  }
  addSent(fd, static_cast<unsigned long long>(r));
  return r;
}

// Windows reports a connection's counters through SIO_TCP_INFO (Windows 10
// 1703 on; Wine lacks it, and then the orderly close decides). It has no send
// queue figure: what the peer acknowledged is what TCP sent (BytesOut) less
// what is in flight, set against the bytes this socket took. A retransmission
// counted in BytesOut can only make the figure smaller, never hold a delivery
// that was acknowledged; the FIN is not counted.
std::optional<long> unsentBytes(int fd) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (WSAIoctl(static_cast<SOCKET>(fd), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0 ||
      got < sizeof info)
    return std::nullopt;
  unsigned long long sent = 0;
  {
    std::lock_guard<std::mutex> lock(nonBlockingMu);
    auto it = sentBytes().find(fd);
    if (it == sentBytes().end()) return std::nullopt;  // not a socket of openSocket
    sent = it->second;
  }
  // Counters that make no sense (none kept while bytes went out): not told.
  if (info.BytesOut < info.BytesInFlight || (sent > 0 && info.BytesOut == 0)) return std::nullopt;
  const unsigned long long acked = info.BytesOut - info.BytesInFlight;
  return acked >= sent ? 0L : static_cast<long>(std::min<unsigned long long>(sent - acked, 1ull << 30));
}

bool setNonBlocking(int fd, bool on) {
  if (!switchMode(fd, on)) return false;
  noteMode(fd, on);
  return true;
}

bool openPipe(int fds[2]) {
  // A connected loopback pair: the listener is closed once the pair stands.
  int lst = openSocket(AF_INET, SOCK_STREAM, 0);
  if (lst < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  int w = -1, r = -1;
  bool ok = ::bind(static_cast<SOCKET>(lst), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(static_cast<SOCKET>(lst), 1) == 0 &&
            ::getsockname(static_cast<SOCKET>(lst), reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (ok) w = openSocket(AF_INET, SOCK_STREAM, 0);
  ok = ok && w >= 0 && ::connect(static_cast<SOCKET>(w), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) r = acceptSocket(lst);
  ok = ok && r >= 0;
  if (ok) {
    // Another local program could have connected first: the pair must be ours.
    sockaddr_in mine{}, peer{};
    int lm = sizeof mine, lp = sizeof peer;
    ok = ::getsockname(static_cast<SOCKET>(w), reinterpret_cast<sockaddr*>(&mine), &lm) == 0 &&
         ::getpeername(static_cast<SOCKET>(r), reinterpret_cast<sockaddr*>(&peer), &lp) == 0 &&
         mine.sin_port == peer.sin_port && mine.sin_addr.s_addr == peer.sin_addr.s_addr;
    if (!ok) WSASetLastError(WSAECONNREFUSED);
  }
  if (!ok) win::setErrnoFromWsa();
  ::closesocket(static_cast<SOCKET>(lst));
  if (ok) ok = setNonBlocking(r, true) && setNonBlocking(w, true);
  if (!ok) {
    int e = errno;
    if (r >= 0) ::closesocket(static_cast<SOCKET>(r));
    if (w >= 0) ::closesocket(static_cast<SOCKET>(w));
    errno = e;
    return false;
  }
  setIntOption(w, IPPROTO_TCP, TCP_NODELAY, 1);
  fds[0] = r;
  fds[1] = w;
  return true;
}

std::string errorText(int err) {
  // The texts of glibc, so a report reads the same from every system.
  static const std::map<int, const char*> kSocketTexts = {
      {EADDRINUSE, "Address already in use"},
      {EADDRNOTAVAIL, "Cannot assign requested address"},
      {EAFNOSUPPORT, "Address family not supported by protocol"},
      {EALREADY, "Operation already in progress"},
      {ECANCELED, "Operation canceled"},
      {ECONNABORTED, "Software caused connection abort"},
      {ECONNREFUSED, "Connection refused"},
      {ECONNRESET, "Connection reset by peer"},
      {EHOSTUNREACH, "No route to host"},
      {EINPROGRESS, "Operation now in progress"},
      {EISCONN, "Transport endpoint is already connected"},
      {EMSGSIZE, "Message too long"},
      {ENETDOWN, "Network is down"},
      {ENETRESET, "Network dropped connection on reset"},
      {ENETUNREACH, "Network is unreachable"},
      {ENOBUFS, "No buffer space available"},
      {ENOTCONN, "Transport endpoint is not connected"},
      {ENOTSOCK, "Socket operation on non-socket"},
      {ETIMEDOUT, "Connection timed out"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
  };
  auto it = kSocketTexts.find(err);
  return it != kSocketTexts.end() ? it->second : std::strerror(err);
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::utf8(std::wstring_view(buf, n));
}

bool isUnreachableError(int err) {
  return err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH;
}

int macosMajorVersion() { return 0; }

bool mayBeLocalNetworkRefusal(int) { return false; }

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows sets no limit on sockets per process that a program could raise.
std::optional<std::size_t> openFileLimit(std::size_t unlimited) { return unlimited; }

std::optional<std::size_t> raiseOpenFileLimit(std::size_t ceiling) { return ceiling; }

std::optional<ProcessUsage> processUsage(pid_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::nullopt;
  ProcessUsage u;
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    u.residentKb = static_cast<long>(mem.WorkingSetSize / 1024);
    u.peakResidentKb = static_cast<long>(mem.PeakWorkingSetSize / 1024);
    u.anonymousKb = static_cast<long>(mem.PrivateUsage / 1024);
  }
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    auto secs = [](const FILETIME& f) {
      return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
    };
    u.cpuSeconds = secs(kernel) + secs(user);
  }
  CloseHandle(h);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
      if (e.th32ProcessID == static_cast<DWORD>(pid)) u.threads = static_cast<long>(e.cntThreads);
    CloseHandle(snap);
  }
  return u;
}

void releaseFreeMemory() { _heapmin(); }

namespace {

// One look at the TCP tables: "remote address|remote port|local" per connection
// of the process on the port, listeners left out.
std::optional<std::multiset<std::string>> lookAtTcp(DWORD pid, int localPort) {
  std::multiset<std::string> seen;
  for (ULONG family : {AF_INET, AF_INET6}) {
    std::vector<char> buf(1 << 16);
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc;
    while ((rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0)) ==
           ERROR_INSUFFICIENT_BUFFER)
      buf.resize(size);
    if (rc != NO_ERROR) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET) {
      auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (r.dwOwningPid != pid || ntohs(static_cast<u_short>(r.dwLocalPort)) != localPort) continue;
        in_addr a{};
        a.s_addr = r.dwRemoteAddr;
        inet_ntop(AF_INET, &a, text, sizeof text);
        seen.insert(std::string(text) + "|" + std::to_string(ntohs(static_cast<u_short>(r.dwRemotePort))));
      }
    } else {
      auto* t = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (r.dwOwningPid != pid || ntohs(static_cast<u_short>(r.dwLocalPort)) != localPort) continue;
        in6_addr a{};
        memcpy(&a, r.ucRemoteAddr, sizeof a);
        std::string addr;
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(r.ucRemoteAddr, mapped, 12) == 0) {
          inet_ntop(AF_INET, r.ucRemoteAddr + 12, text, sizeof text);
        } else {
          inet_ntop(AF_INET6, &a, text, sizeof text);
        }
        seen.insert(std::string(text) + "|" + std::to_string(ntohs(static_cast<u_short>(r.dwRemotePort))));
      }
    }
  }
  return seen;
}

}  // namespace

std::optional<std::map<std::string, int>> tcpPeersOf(pid_t pid, int localPort) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return std::nullopt;
  CloseHandle(h);
  // Two looks: what both saw was held throughout.
  auto first = lookAtTcp(static_cast<DWORD>(pid), localPort);
  auto second = lookAtTcp(static_cast<DWORD>(pid), localPort);
  if (!first || !second) return std::nullopt;
  std::map<std::string, int> out;
  for (const std::string& c : *second) {
    auto it = first->find(c);
    if (it == first->end()) continue;
    first->erase(it);
    out[c.substr(0, c.find('|'))]++;
  }
  return out;
}

}  // namespace zd
