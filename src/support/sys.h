// System calls whose form differs between macOS and Linux, written once: the
// rest of the code (program, tools, tests, benchmarks) calls these and never
// names a platform's own flags.
//
// Contract:
// - Every socket made here is close-on-exec, so a started program inherits none.
// - Writes through sendNoSignal never raise SIGPIPE: a peer that went away
//   yields -1 with errno EPIPE (or ECONNRESET), whatever the signal's setting.
// - Failures return -1 (or empty / nullopt) with errno left as the system set it.
// All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace zd {

// socket() made close-on-exec, non-blocking when asked, and set not to raise
// SIGPIPE where the system has a socket option for that.
int openSocket(int family, int type, int protocol, bool nonBlocking = false);

// accept() on a listening socket. The new socket is close-on-exec, blocking
// (whatever the listener's mode) and set like openSocket's against SIGPIPE.
int acceptSocket(int listenFd);

// send() that reports a gone peer as an error instead of raising SIGPIPE.
// flags are send()'s own (e.g. MSG_DONTWAIT).
ssize_t sendNoSignal(int fd, const void* data, size_t len, int flags = 0);

// Bytes of a TCP connection that the peer has not acknowledged yet (a sent FIN
// counts as one), or nothing when this system does not tell (it does on Linux
// and macOS).
std::optional<long> unsentBytes(int fd);

// Switches a descriptor's non-blocking mode; false with errno on failure.
bool setNonBlocking(int fd, bool on);

// A pipe (fds[0] to read, fds[1] to write), both ends close-on-exec and
// non-blocking; false with errno on failure. For waking a thread in poll().
bool openPipe(int fds[2]);

// The soft limit on open descriptors in force; `unlimited` stands for none.
// nullopt when it cannot be read.
std::optional<std::size_t> openFileLimit(std::size_t unlimited);
// Raises the soft limit on open descriptors towards the hard limit, to at most
// ceiling and never above what the system takes for one process (macOS
// refuses a soft limit above OPEN_MAX or kern.maxfilesperproc even when the
// hard limit is unlimited); a higher soft limit is left alone. Returns the soft
// limit in force afterwards (ceiling for none), nullopt when it cannot be read.
std::optional<std::size_t> raiseOpenFileLimit(std::size_t ceiling);

// The text of a POSIX error number as errno holds it ("Connection refused"),
// the same on every system: Windows' C runtime knows only the classic numbers,
// not the socket ones its errno.h adds.
std::string errorText(int err);

// This computer's host name as the system reports it; empty when unreadable.
std::string hostName();

// True for error numbers that say the network or the host cannot be reached
// right now (down, unreachable, not on a network where the system knows that).
bool isUnreachableError(int err);

// The running macOS's major version (11, 12, ...; 10 for 11 in its
// compatibility mode, "10.16"); 0 on other systems or when it cannot be read.
int macosMajorVersion();
// True when a connect that failed with err was likely refused by macOS's
// Local Network privacy setting (macOS 15 and later report that refusal as
// EHOSTUNREACH); false on other systems.
bool mayBeLocalNetworkRefusal(int err);

// Whether this Windows program runs under Wine (its ntdll says so); false on
// every other system. For tests that meet Wine's own limits.
bool runningUnderWine();

// Figures of a running process of this user; a figure the system does not
// report stays -1.
struct ProcessUsage {
  long residentKb = -1;   // resident memory
  long peakResidentKb = -1;  // the most resident memory so far (Linux)
  long anonymousKb = -1;  // the process's own (anonymous) part of it
  long threads = -1;
  double cpuSeconds = -1;  // user plus system time so far
};
// nullopt when the process does not exist (or cannot be read).
std::optional<ProcessUsage> processUsage(pid_t pid);

// Hands memory the process has freed back to the system where the allocator
// would keep it (glibc's heaps, macOS's malloc zones); for after a burst of load.
void releaseFreeMemory();

// The TCP connections a running process of this user holds on one of its local
// ports (listeners left out), counted per remote address (an IPv4-mapped IPv6
// address as its IPv4 form); for tests and benchmarks. Only connections held
// throughout the look count, so one that came and went meanwhile is never
// added to those it did not coexist with. nullopt when the process does not
// exist (or cannot be read).
std::optional<std::map<std::string, int>> tcpPeersOf(pid_t pid, int localPort);

}  // namespace zd
