#include "printer.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>

#include "support/net.h"

namespace zd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kPaperQuery[] = {0x10, 0x04, 0x04};

// Closes the socket on every path out of a scope.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// Bytes written but not yet acknowledged by the peer (the FIN counts as one),
// or -1 when the system does not tell.
long unackedBytes(int fd) {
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
  return -1;
}

// Ends a connection without throwing away data still on its way to the printer.
// Closing a socket that holds unread received bytes (a second status byte,
// automatic status messages) makes the system send a reset, which discards what
// is still queued for the printer. So: send our FIN after the data, read and
// discard whatever the printer sends until it closes its side, then close.
// The wait for the printer's close is kCloseDrainLimit, counted from the moment
// the printer's network stack has acknowledged every byte (where the system
// reports that; else from now), and never runs past `deadline`.
void closeOrderly(int fd, Clock::time_point deadline) {
  ::shutdown(fd, SHUT_WR);
  bool haveOutq = unackedBytes(fd) >= 0;
  Clock::time_point limit = haveOutq ? deadline : std::min(deadline, Clock::now() + kCloseDrainLimit);
  bool acked = !haveOutq;
  char scratch[4096];
  for (;;) {
    if (!acked && unackedBytes(fd) <= 0) {
      acked = true;
      limit = std::min(deadline, Clock::now() + kCloseDrainLimit);
    }
    if (Clock::now() >= limit) return;
    // While the printer still takes in data, look at the send queue often;
    // afterwards only the printer's own bytes or its close can end the wait.
    int wait = msUntil(limit);
    if (!acked) wait = std::min(wait, 5);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) continue;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) return;  // the printer closed its side: it has read everything
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

}  // namespace

std::string addr(const std::string& host, int64_t port) {
  if (port < 1) port = kDefaultPrinterPort;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

PaperStatus judgeStatusByte(unsigned char b) {
  PaperStatus s;
  if ((b & 0x93) != 0x12) return s;
  s.answered = true;
  s.paperOut = (b & 0x60) != 0;
  return s;
}

PaperStatus paperStatus(int fd) {
  setSocketDeadline(fd, kPaperQueryDeadline);
  const auto deadline = Clock::now() + kPaperQueryDeadline;
  std::string_view query(reinterpret_cast<const char*>(kPaperQuery), sizeof kPaperQuery);
  if (!writeAll(fd, query, deadline).empty()) return {};
  // Exactly one byte is taken; anything after it stays on the connection.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, msUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    unsigned char b = 0;
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n != 1) return {};
    return judgeStatusByte(b);
  }
}

Error sendJob(const ApiPrinter& printer, std::string_view data) {
  if (printer.ip.empty()) return Error::plain("geen IP-adres ingesteld");
  if (data.empty()) return Error::plain("lege bon");
  const int64_t port = printer.port < 1 ? kDefaultPrinterPort : printer.port;
  const std::string where = addr(printer.ip, port);
  std::string err;
  SocketGuard conn(connectTcp(printer.ip, std::to_string(port), kJobConnectTimeout, &err));
  if (conn.fd() < 0)
    return Error::temp("printer niet bereikbaar op " + where + " (staat hij aan en in hetzelfde netwerk?)");

  PaperStatus paper = paperStatus(conn.fd());
  if (paper.answered && paper.paperOut) {
    closeOrderly(conn.fd(), Clock::now() + kCloseDrainLimit);
    return Error::temp("papier op");
  }

  setSocketDeadline(conn.fd(), kJobWriteDeadline);
  const auto deadline = Clock::now() + kJobWriteDeadline;
  err = writeAll(conn.fd(), data, deadline);
  if (!err.empty()) return Error::temp("versturen mislukt: " + err);
  // Every byte is with the local network stack: the job has succeeded. The
  // orderly close only makes sure those bytes are not thrown away.
  closeOrderly(conn.fd(), deadline);
  return {};
}

OnlineStatus online(const ApiPrinter& printer) {
  const int64_t port = printer.port < 1 ? kDefaultPrinterPort : printer.port;
  std::string err;
  SocketGuard conn(connectTcp(printer.ip, std::to_string(port), kProbeConnectTimeout, &err));
  if (conn.fd() < 0) return {false, "niet bereikbaar"};
  PaperStatus paper = paperStatus(conn.fd());
  closeOrderly(conn.fd(), Clock::now() + kCloseDrainLimit);
  if (paper.answered && paper.paperOut) return {true, "papier op"};
  return {true, "OK"};
}

}  // namespace zd
