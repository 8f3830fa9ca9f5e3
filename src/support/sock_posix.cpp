// The socket calls on macOS and Linux.
#include "support/sock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace zd {

// Hands the caller's array straight to poll() as pollfd; the static_assert stops the build if the
// two layouts differ in size. Returns poll's count of ready entries, 0 on timeout, or -1 with
// errno.
int pollSockets(PollFd* fds, std::size_t count, int timeoutMs) {
  static_assert(sizeof(PollFd) == sizeof(pollfd));
  // The same three members in the same order as the system's pollfd.
  return ::poll(reinterpret_cast<pollfd*>(fds), static_cast<nfds_t>(count), timeoutMs);
}

// Wraps one descriptor for pollSockets; revents is copied out even on timeout or error, so a
// caller checks the return value first.
int pollSocket(int fd, short events, int timeoutMs, short* revents) {
  PollFd p{fd, events, 0};
  int r = pollSockets(&p, 1, timeoutMs);
  if (revents) *revents = p.revents;
  return r;
}

int closeSocket(int fd) { return ::close(fd); }

// MSG_DONTWAIT makes only this call non-blocking and leaves the descriptor's mode alone: with
// nothing queued it returns -1 with EAGAIN or EWOULDBLOCK, and 0 at the peer's orderly close.
ssize_t recvSome(int fd, void* buf, std::size_t len, bool wait) {
  return ::recv(fd, buf, len, wait ? 0 : MSG_DONTWAIT);
}

bool shutdownWrite(int fd) { return ::shutdown(fd, SHUT_WR) == 0; }
bool shutdownBoth(int fd) { return ::shutdown(fd, SHUT_RDWR) == 0; }
bool shutdownRead(int fd) { return ::shutdown(fd, SHUT_RD) == 0; }

int connectSocket(int fd, const sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); }

int bindSocket(int fd, const sockaddr* addr, std::size_t len) {
  return ::bind(fd, addr, static_cast<socklen_t>(len));
}

int listenSocket(int fd, int backlog) { return ::listen(fd, backlog); }

// len starts at the full sockaddr_storage size so an address of any family fits; the length
// actually written is dropped.
bool localAddress(int fd, sockaddr_storage& out) {
  socklen_t len = sizeof out;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

bool peerAddress(int fd, sockaddr_storage& out) {
  socklen_t len = sizeof out;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

// fromLen is reset on each call because recvfrom shrinks it to the size of the sender's address.
ssize_t receiveFrom(int fd, void* buf, std::size_t len, sockaddr_storage& from, socklen_t& fromLen) {
  fromLen = sizeof from;
  return ::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
}

ssize_t sendTo(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t toLen) {
  return ::sendto(fd, data, len, 0, to, toLen);
}

long bytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

bool setIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Reading SO_ERROR also clears the pending error, and a failed getsockopt also yields 0.
int pendingError(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return 0;
  return e;
}

// Linger on with a zero time makes a later close() drop unsent data and reset the connection
// instead of closing it in order.
void resetOnClose(int fd) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void setIoTimeouts(int fd, std::chrono::milliseconds timeout) {
  // A zero timeout would mean no timeout at all, so anything below 1 ms becomes 1 ms; 2500 ms
  // gives tv_sec 2 and tv_usec 500000.
  long long ms = timeout.count() < 1 ? 1 : timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Lets a listener bind a port that still has old connections in TIME_WAIT.
void prepareListener(int fd) { setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

void keepFromChildren(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A failed F_GETFD (-1) counts as not kept.
bool keptFromChildren(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

void wakePipe(int writeFd) {
  const char b = 1;
  (void)::write(writeFd, &b, 1);  // a full pipe already wakes the reader
}

// Needs a non-blocking read end: the loop stops at EAGAIN or end of file, so a blocking one would
// wait once the pipe is empty.
void drainPipe(int readFd) {
  char drain[64];
  while (::read(readFd, drain, sizeof drain) > 0) {
  }
}

void closePipe(int fd) { ::close(fd); }

}  // namespace zd
