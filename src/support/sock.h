// Socket calls whose form differs between POSIX systems and Windows, written
// once (sock_posix.cpp, sock_windows.cpp), and the system's socket headers.
// A socket is an int everywhere: Windows' SOCKET handles fit in one.
//
// Contract: failures return -1 with errno set to the POSIX error number
// (EAGAIN/EWOULDBLOCK, EINTR, ECONNRESET, EINPROGRESS, ...), also on Windows,
// where Winsock's own error is translated. Thread-safe.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// Winsock has no per-call non-blocking flag: sendNoSignal takes this one and
// switches a blocking socket to non-blocking mode for that one call.
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0x40000000
#endif
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace zd {

// One socket (or wake-up pipe end) for pollSockets; events and revents take
// POLLIN, POLLOUT, POLLERR, POLLHUP.
struct PollFd {
  int fd = -1;
  short events = 0;
  short revents = 0;
};
// poll() over sockets and the ends of openPipe; a negative timeout waits forever.
int pollSockets(PollFd* fds, std::size_t count, int timeoutMs);
// Waits for one socket; returns pollSockets' result and the events that came.
int pollSocket(int fd, short events, int timeoutMs, short* revents = nullptr);

int closeSocket(int fd);
// recv(); with wait false it never blocks (nothing there yet: -1, EAGAIN).
ssize_t recvSome(int fd, void* buf, std::size_t len, bool wait = true);
bool shutdownWrite(int fd);
bool shutdownBoth(int fd);
// Ends reading only: a thread waiting to read wakes, and nothing is sent.
bool shutdownRead(int fd);
// connect(); a non-blocking socket still connecting gives -1 with EINPROGRESS.
int connectSocket(int fd, const sockaddr* addr, socklen_t len);
int bindSocket(int fd, const sockaddr* addr, std::size_t len);
int listenSocket(int fd, int backlog);
// The address a socket is bound to; false with errno.
bool localAddress(int fd, sockaddr_storage& out);
// The address of a connected socket's peer; false with errno.
bool peerAddress(int fd, sockaddr_storage& out);
// recvfrom() and sendto() of a datagram socket.
ssize_t receiveFrom(int fd, void* buf, std::size_t len, sockaddr_storage& from, socklen_t& fromLen);
ssize_t sendTo(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t toLen);
// Bytes received and not read yet (FIONREAD); -1 with errno.
long bytesWaiting(int fd);
// An int socket option (SO_REUSEADDR, IPV6_V6ONLY, ...); false with errno.
bool setIntOption(int fd, int level, int name, int value);
// The pending error of a socket (SO_ERROR), or 0.
int pendingError(int fd);
// The close that follows sends a reset and discards what is still queued.
void resetOnClose(int fd);
// Read and write deadlines of a blocking socket (SO_RCVTIMEO, SO_SNDTIMEO).
void setIoTimeouts(int fd, std::chrono::milliseconds timeout);
// Before bind() of a listener: the port is ours alone and can be taken again at
// once after a restart (POSIX: SO_REUSEADDR; Windows: SO_EXCLUSIVEADDRUSE, as
// SO_REUSEADDR there would let another program bind the same port).
void prepareListener(int fd);

// A socket made elsewhere (Asio's accepted ones) is not passed to programs this
// process starts.
void keepFromChildren(int fd);
// Whether programs this process starts would not get the socket (for tests).
bool keptFromChildren(int fd);

// The ends of openPipe (sys.h): one byte to wake the reader, drain, close.
void wakePipe(int writeFd);
void drainPipe(int readFd);
void closePipe(int fd);

}  // namespace zd
