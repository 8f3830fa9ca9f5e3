#include "printer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "support/net.h"
#include "support/sock.h"
#include "support/sys.h"
#include "support/text.h"

namespace zd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kPaperQuery[] = {0x10, 0x04, 0x04};

// Closes the socket on every path out of a scope.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) closeSocket(fd_);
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
int socketError(int fd) { return pendingError(fd); }

// Gives up on a connection: the close that follows sends a reset and discards
// whatever is still queued here, so nothing of a failed job trickles into the
// printer after the failure was reported.
void abortConnection(int fd) { resetOnClose(fd); }

// Reads and discards what the printer has sent (status bytes); true once its
// FIN came. A read error is returned in err.
bool drainIncoming(int fd, std::string& err) {
  char scratch[4096];
  for (;;) {
    ssize_t n = recvSome(fd, scratch, sizeof scratch, false);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) err = errorText(errno);
    return false;
  }
}

// After every byte (and our FIN) was acknowledged: what the printer still
// sends is read until it closes, so our close finds nothing unread and sends no
// reset that could cost a printer the tail still in its buffer. A reset or
// silence now changes nothing: the job has arrived.
void drainAfterAcknowledged(int fd, Clock::time_point end) {
  const Clock::time_point limit = std::min(end, Clock::now() + kCloseDrainLimit);
  for (;;) {
    int wait = msUntil(limit);
    if (wait <= 0) return;
    int r = pollSocket(fd, POLLIN, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    std::string err;
    if (drainIncoming(fd, err) || !err.empty()) return;
  }
}

// Where the system does not report the send queue, only an orderly end shows
// that the job arrived: our FIN, then the printer's close within
// kCloseDrainLimit without a reset. A printer that keeps its side open past
// that counts as delivered. Returns the failure text, empty on success.
std::string closeWithoutQueue(int fd, Clock::time_point end) {
  shutdownWrite(fd);
  const Clock::time_point limit = std::min(end, Clock::now() + kCloseDrainLimit);
  for (;;) {
    int wait = msUntil(limit);
    if (wait <= 0) return {};
    int r = pollSocket(fd, POLLIN, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errorText(errno);
    }
    if (r == 0) return {};
    std::string err;
    if (drainIncoming(fd, err)) {
      // recv reports nothing after the printer's FIN; a later reset shows here.
      if (int e = socketError(fd)) return errorText(e);
      return {};
    }
    if (!err.empty()) return err;
  }
}

// Writes the job, sends our FIN right behind it (a FIN is acknowledged at once,
// where data may wait for a delayed acknowledgement), and waits until the
// printer has acknowledged every byte, reading and discarding what it sends
// meanwhile. Progress is a byte written or newly acknowledged; without progress
// for limits.stall, or once the whole bound has passed, the delivery fails.
// Every byte counts as acknowledged only when the send queue reads empty while
// no error is pending: a reset that comes first may have emptied the queue, so
// then the bridge cannot know, and retry is right. Returns the failure text,
// empty on success.
std::string deliver(int fd, std::string_view data, const DeliveryLimits& limits) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + deliveryBound(data.size(), limits);
  const bool haveQueue = unsentBytes(fd).has_value();
  Clock::time_point lastProgress = start;
  size_t sent = 0;
  long acked = std::numeric_limits<long>::min();
  bool finSent = false;
  bool peerClosed = false;
  // The look at the send queue comes often while bytes move and less often
  // while the printer takes nothing, so a stalled printer costs little.
  constexpr int kMaxLook = 50;
  int look = 1;
  for (;;) {
    const bool writing = sent < data.size();
    if (!writing && !haveQueue) return closeWithoutQueue(fd, end);
    if (!writing && !finSent) {
      shutdownWrite(fd);
      finSent = true;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point stallAt = lastProgress + limits.stall;
    if (now >= stallAt || now >= end) return "i/o timeout";
    const int wait = std::max(1, std::min(msUntil(std::min(stallAt, end)), haveQueue ? look : kMaxLook));
    short events = 0;
    if (writing) events |= POLLOUT;
    if (!peerClosed) events |= POLLIN;
    if (events == 0) {
      // Both sides have sent their FIN: only the acknowledgement or a reset
      // can come, and poll would report the hang-up at once, again and again.
      pollSockets(nullptr, 0, wait);
      if (int e = socketError(fd)) return errorText(e);
    } else {
      PollFd p{fd, events, 0};
      int r = pollSockets(&p, 1, wait);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errorText(errno);
      }
      if (r > 0) {
        if ((p.revents & POLLERR) != 0) {
          int e = socketError(fd);
          return e ? errorText(e) : "connection closed";
        }
        if (!peerClosed && (p.revents & (POLLIN | POLLHUP)) != 0) {
          std::string err;
          peerClosed = drainIncoming(fd, err);
          if (!err.empty()) return err;
        } else if (peerClosed && (p.revents & POLLHUP) != 0) {
          // Still writing, and the connection is gone.
          int e = socketError(fd);
          return e ? errorText(e) : "connection closed";
        }
        if (writing && (p.revents & POLLOUT) != 0) {
          ssize_t n = sendNoSignal(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT);
          if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = Clock::now();
            look = 1;
          } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errorText(errno);
          }
        }
      }
    }
    if (!haveQueue) continue;
    std::optional<long> left = unsentBytes(fd);
    if (!left) continue;
    const long nowAcked = static_cast<long>(sent) - *left;
    if (nowAcked > acked) {
      if (acked != std::numeric_limits<long>::min()) {
        lastProgress = Clock::now();
        look = 1;
      }
      acked = nowAcked;
    } else {
      look = std::min(look * 2, kMaxLook);
    }
    if (finSent && *left <= 0) {
      if (int e = socketError(fd)) return errorText(e);
      drainAfterAcknowledged(fd, end);
      return {};
    }
  }
}

// Ends a connection that carried only the paper query: the three bytes were
// answered, so nothing can be lost. Our FIN goes first, what the printer has
// already sent is discarded without waiting, and the socket closes at once
// (the guard closes it).
void closeAtOnce(int fd) {
  shutdownWrite(fd);
  char scratch[512];
  for (int i = 0; i < 16; ++i)
    if (recvSome(fd, scratch, sizeof scratch, false) <= 0) break;
}

std::mutex ownMu;
std::shared_ptr<OwnPrinters>& installedOwn() {
  static std::shared_ptr<OwnPrinters> own;
  return own;
}

// The bridge's own printers when host and port can name one of them (the
// loopback address they listen on); null otherwise.
std::shared_ptr<OwnPrinters> ownPrintersFor(const std::string& host, int64_t port) {
  if ((host != "127.0.0.1" && host != "localhost") || port > 65535) return nullptr;
  std::lock_guard<std::mutex> lock(ownMu);
  return installedOwn();
}

}  // namespace

void setOwnPrinters(std::shared_ptr<OwnPrinters> own) {
  std::shared_ptr<OwnPrinters> old;
  {
    std::lock_guard<std::mutex> lock(ownMu);
    old = std::move(installedOwn());
    installedOwn() = std::move(own);
  }
  // old (when this was its last owner) goes here, outside the lock
}

std::string addr(const std::string& host, int64_t port) {
  if (port < 1) port = kDefaultPrinterPort;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string unreachableText(const std::string& where, bool localNetworkRefusal) {
  if (localNetworkRefusal)
    return "printer niet bereikbaar op " + where +
           " (macOS geeft Kovra Zendoor waarschijnlijk geen toegang tot het lokale netwerk: zet Systeeminstellingen"
           " → Privacy en beveiliging → Lokaal netwerk → Kovra Zendoor aan)";
  return "printer niet bereikbaar op " + where + " (staat hij aan en in hetzelfde netwerk?)";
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
    int r = pollSocket(fd, POLLIN, msUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    unsigned char b = 0;
    ssize_t n = recvSome(fd, &b, 1, false);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n != 1) return {};
    return judgeStatusByte(b);
  }
}

std::chrono::milliseconds deliveryBound(std::size_t size, const DeliveryLimits& limits) {
  const auto blocks = static_cast<long long>((size + kJobBlock - 1) / kJobBlock);
  return limits.base + limits.perBlock * blocks;
}

namespace {
constexpr std::string_view kPaperOut = "papier op";
constexpr std::string_view kUnreachablePrefix = "printer niet bereikbaar op ";
}  // namespace

Error sendJob(const ApiPrinter& printer, std::string_view data) { return sendJob(printer, data, DeliveryLimits{}); }

Error sendJob(const ApiPrinter& printer, std::string_view data, const DeliveryLimits& limits) {
  if (printer.ip.empty()) return Error::plain("geen IP-adres ingesteld");
  if (data.empty()) return Error::plain("lege bon");
  const int64_t port = printer.port < 1 ? kDefaultPrinterPort : printer.port;
  if (auto own = ownPrintersFor(printer.ip, port))
    if (std::optional<Error> outcome = own->deliverOwn(static_cast<int>(port), data)) return *outcome;
  const std::string where = addr(printer.ip, port);
  std::string err;
  int errNo = 0;
  SocketGuard conn(connectTcp(printer.ip, std::to_string(port), kJobConnectTimeout, &err, &errNo));
  if (conn.fd() < 0) return Error::temp(unreachableText(where, mayBeLocalNetworkRefusal(errNo)));

  PaperStatus paper = paperStatus(conn.fd());
  if (paper.answered && paper.paperOut) {
    closeAtOnce(conn.fd());
    return Error::temp(std::string(kPaperOut));
  }

  err = deliver(conn.fd(), data, limits);
  if (!err.empty()) {
    abortConnection(conn.fd());
    return Error::temp("versturen mislukt: " + err);
  }
  return {};
}

std::optional<std::string> printerStatusAfter(const Error& delivery) {
  if (!delivery) return "OK";
  // Both texts are made above, for these two outcomes only.
  if (!delivery.isTemp()) return std::nullopt;
  if (delivery.text() == kPaperOut) return std::string(kPaperOut);
  if (startsWith(delivery.text(), kUnreachablePrefix)) return "";
  return std::nullopt;
}

OnlineStatus online(const ApiPrinter& printer) {
  const int64_t port = printer.port < 1 ? kDefaultPrinterPort : printer.port;
  if (auto own = ownPrintersFor(printer.ip, port))
    if (std::optional<OnlineStatus> status = own->probeOwn(static_cast<int>(port))) return *status;
  std::string err;
  SocketGuard conn(connectTcp(printer.ip, std::to_string(port), kProbeConnectTimeout, &err));
  if (conn.fd() < 0) return {false, "niet bereikbaar"};
  PaperStatus paper = paperStatus(conn.fd());
  closeAtOnce(conn.fd());
  if (paper.answered && paper.paperOut) return {true, "papier op"};
  return {true, "OK"};
}

}  // namespace zd
