// The socket calls on Windows (Winsock 2), with Winsock's errors as errno.
#include "support/sock.h"

#include <mstcpip.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "support/win32.h"

namespace zd {

namespace {

// Winsock needs starting once per process, before the first socket.
struct WinsockStart {
  // Asks for Winsock 2.2; the result is not checked.
  WinsockStart() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// Built during static initialization, so Winsock is started before main and before any socket call
// here.
const WinsockStart winsockStart;

// The shared interface carries socket handles as int; each call casts them back to SOCKET.
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

// Turns WSAGetLastError into errno and returns -1, so wrappers can end with return fail().
int fail() {
  win::setErrnoFromWsa();
  return -1;
}

}  // namespace

int pollSockets(PollFd* fds, std::size_t count, int timeoutMs) {
  // An empty set sleeps for the timeout and reports nothing ready; a negative timeout returns at
  // once.
  if (count == 0) {
    // WSAPoll refuses an empty set; poll() with none only waits.
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return 0;
  }
  std::vector<WSAPOLLFD> w(count);
  for (std::size_t i = 0; i < count; ++i) {
    w[i].fd = fds[i].fd < 0 ? INVALID_SOCKET : sock(fds[i].fd);
    // WSAPoll takes only the read and write events; errors and hang-ups come anyway.
    w[i].events = static_cast<short>(fds[i].events & (POLLIN | POLLOUT));
    w[i].revents = 0;
  }
  int r = WSAPoll(w.data(), static_cast<ULONG>(count), timeoutMs);
  if (r == SOCKET_ERROR) return fail();
  // Maps Winsock's finer bits back to the POSIX ones: a socket reporting POLLRDNORM comes back as
  // POLLIN.
  for (std::size_t i = 0; i < count; ++i) {
    short ev = w[i].revents;
    short out = 0;
    if (ev & (POLLRDNORM | POLLRDBAND)) out |= POLLIN;
    if (ev & POLLWRNORM) out |= POLLOUT;
    if (ev & POLLERR) out |= POLLERR;
    if (ev & POLLHUP) out |= POLLHUP;
    if (ev & POLLNVAL) out |= POLLNVAL;
    fds[i].revents = out;
  }
  return r;
}

int pollSocket(int fd, short events, int timeoutMs, short* revents) {
  PollFd p{fd, events, 0};
  int r = pollSockets(&p, 1, timeoutMs);
  if (revents) *revents = p.revents;
  return r;
}

int closeSocket(int fd) { return ::closesocket(sock(fd)) == 0 ? 0 : fail(); }

ssize_t recvSome(int fd, void* buf, std::size_t len, bool wait) {
  // Emulates a non-waiting read with a zero-timeout poll; POLLHUP and POLLERR also let recv run,
  // so it reports end or error instead of EWOULDBLOCK.
  if (!wait) {
    // No MSG_DONTWAIT here: look first, and read only what is there (or the end).
    short ev = 0;
    int r = pollSocket(fd, POLLIN, 0, &ev);
    if (r < 0) return -1;
    if (r == 0 || (ev & (POLLIN | POLLHUP | POLLERR)) == 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
  }
  // recv takes an int length, so a request is capped at 1 << 30 bytes: a 3 GiB buffer is read at
  // most 1073741824 bytes at a time.
  const int n = static_cast<int>(len > 1u << 30 ? 1u << 30 : len);
  int got = ::recv(sock(fd), static_cast<char*>(buf), n, 0);
  if (got == SOCKET_ERROR) return fail();
  return got;
}

// fail() always returns -1, so on failure the result is false, with errno set first.
bool shutdownWrite(int fd) { return ::shutdown(sock(fd), SD_SEND) == 0 || fail() == 0; }
bool shutdownBoth(int fd) { return ::shutdown(sock(fd), SD_BOTH) == 0 || fail() == 0; }
bool shutdownRead(int fd) { return ::shutdown(sock(fd), SD_RECEIVE) == 0 || fail() == 0; }

int connectSocket(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(sock(fd), addr, len) == 0) return 0;
  const int e = WSAGetLastError();
  // A non-blocking connect in progress reports WSAEWOULDBLOCK; mapping it to EINPROGRESS keeps
  // callers' POSIX check working.
  errno = e == WSAEWOULDBLOCK ? EINPROGRESS : win::errnoFromWsa(e);
  return -1;
}

int bindSocket(int fd, const sockaddr* addr, std::size_t len) {
  return ::bind(sock(fd), addr, static_cast<int>(len)) == 0 ? 0 : fail();
}

int listenSocket(int fd, int backlog) { return ::listen(sock(fd), backlog) == 0 ? 0 : fail(); }

bool localAddress(int fd, sockaddr_storage& out) {
  int len = sizeof out;
  if (::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&out), &len) == 0) return true;
  fail();
  return false;
}

bool peerAddress(int fd, sockaddr_storage& out) {
  int len = sizeof out;
  if (::getpeername(sock(fd), reinterpret_cast<sockaddr*>(&out), &len) == 0) return true;
  fail();
  return false;
}

ssize_t receiveFrom(int fd, void* buf, std::size_t len, sockaddr_storage& from, socklen_t& fromLen) {
  int flen = sizeof from;
  const int n = static_cast<int>(len > 1u << 30 ? 1u << 30 : len);
  int got = ::recvfrom(sock(fd), static_cast<char*>(buf), n, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (got == SOCKET_ERROR) return fail();
  // fromLen is written only on success.
  fromLen = flen;
  return got;
}

ssize_t sendTo(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t toLen) {
  const int n = static_cast<int>(len > 1u << 30 ? 1u << 30 : len);
  int sent = ::sendto(sock(fd), static_cast<const char*>(data), n, 0, to, toLen);
  if (sent == SOCKET_ERROR) return fail();
  return sent;
}

long bytesWaiting(int fd) {
  u_long n = 0;
  if (::ioctlsocket(sock(fd), FIONREAD, &n) != 0) return fail();
  return static_cast<long>(n);
}

bool setIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(sock(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0) return true;
  fail();
  return false;
}

int pendingError(int fd) {
  int e = 0;
  int len = sizeof e;
  if (::getsockopt(sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0) return 0;
  // Maps a nonzero Winsock code to an errno number so callers compare it with ECONNREFUSED and the
  // like; 0 also stands for a failed getsockopt.
  return e == 0 ? 0 : win::errnoFromWsa(e);
}

void resetOnClose(int fd) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(sock(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

void setIoTimeouts(int fd, std::chrono::milliseconds timeout) {
  // Winsock takes the timeouts as a DWORD of milliseconds.
  DWORD ms = static_cast<DWORD>(timeout.count() < 1 ? 1 : timeout.count());
  ::setsockopt(sock(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(sock(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Stands in for SO_REUSEADDR, which on Winsock would let another socket bind the same port.
void prepareListener(int fd) { setIntOption(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

// Sockets are kernel handles, so clearing their inherit flag keeps them from started programs.
void keepFromChildren(int fd) { SetHandleInformation(reinterpret_cast<HANDLE>(sock(fd)), HANDLE_FLAG_INHERIT, 0); }

bool keptFromChildren(int fd) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(sock(fd)), &flags) && (flags & HANDLE_FLAG_INHERIT) == 0;
}

void wakePipe(int writeFd) {
  const char b = 1;
  (void)::send(sock(writeFd), &b, 1, 0);  // a full buffer already wakes the reader
}

void drainPipe(int readFd) {
  char drain[64];
  // Ends when recvSome returns 0 at end or -1 with EWOULDBLOCK once nothing is left.
  while (recvSome(readFd, drain, sizeof drain, false) > 0) {
  }
}

void closePipe(int fd) { closeSocket(fd); }

}  // namespace zd
