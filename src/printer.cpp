#include "printer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "support/net.h"
#include "support/sys.h"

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

// The pending error of a socket (a reset the peer sent), or 0.
int socketError(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return 0;
  return e;
}

// Ends a delivery and tells whether it arrived. Closing a socket that holds
// unread received bytes (a second status byte, automatic status messages) makes
// the system send a reset, which discards what is still queued for the printer.
// So: send our FIN after the data, read and discard whatever the printer sends
// until it closes its side. The job counts as delivered only when the
// connection ended cleanly: no reset, and, where the system reports the send
// queue, nothing left unacknowledged. A printer that closes at once after the
// paper query and one that resets halfway both fail here, even when the whole
// job fitted into the socket buffers.
// The wait for the printer's close is kCloseDrainLimit, counted from the moment
// the printer's network stack has acknowledged every byte (where the system
// reports that; else from now), and never runs past `deadline`. A printer that
// has taken everything but keeps its side open counts as delivered.
// Returns the failure text, empty on success.
std::string closeOrderly(int fd, Clock::time_point deadline) {
  ::shutdown(fd, SHUT_WR);
  const bool haveQueue = unsentBytes(fd).has_value();
  Clock::time_point limit = haveQueue ? deadline : std::min(deadline, Clock::now() + kCloseDrainLimit);
  bool acked = !haveQueue;
  bool peerClosed = false;
  char scratch[4096];
  for (;;) {
    if (peerClosed) {
      // recv reports nothing after the printer's FIN; a later reset shows here.
      if (int e = socketError(fd)) return std::strerror(e);
    }
    if (!acked) {
      std::optional<long> left = unsentBytes(fd);
      if (left && *left <= 0) {
        acked = true;
        limit = std::min(deadline, Clock::now() + kCloseDrainLimit);
      }
    }
    if (peerClosed && acked) return {};
    if (Clock::now() >= limit) return acked ? std::string() : std::string("i/o timeout");
    // While the printer still takes in data, look at the send queue often;
    // afterwards only the printer's own bytes or its close can end the wait.
    int wait = msUntil(limit);
    if (!acked) wait = std::min(wait, 5);
    if (peerClosed) {
      ::poll(nullptr, 0, wait);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    if (r == 0) continue;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) {
      peerClosed = true;
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return std::strerror(errno);
  }
}

// Ends a connection that carried only the paper query: the three bytes were
// answered, so nothing can be lost. Our FIN goes first, what the printer has
// already sent is discarded without waiting, and the socket closes at once
// (the guard closes it).
void closeAtOnce(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[512];
  for (int i = 0; i < 16; ++i)
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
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
    closeAtOnce(conn.fd());
    return Error::temp("papier op");
  }

  setSocketDeadline(conn.fd(), kJobWriteDeadline);
  const auto deadline = Clock::now() + kJobWriteDeadline;
  err = writeAll(conn.fd(), data, deadline);
  if (err.empty()) err = closeOrderly(conn.fd(), deadline);
  if (!err.empty()) return Error::temp("versturen mislukt: " + err);
  return {};
}

OnlineStatus online(const ApiPrinter& printer) {
  const int64_t port = printer.port < 1 ? kDefaultPrinterPort : printer.port;
  std::string err;
  SocketGuard conn(connectTcp(printer.ip, std::to_string(port), kProbeConnectTimeout, &err));
  if (conn.fd() < 0) return {false, "niet bereikbaar"};
  PaperStatus paper = paperStatus(conn.fd());
  closeAtOnce(conn.fd());
  if (paper.answered && paper.paperOut) return {true, "papier op"};
  return {true, "OK"};
}

}  // namespace zd
