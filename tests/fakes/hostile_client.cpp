#include "fakes/hostile_client.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "fakes/bridge_process.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd::fakes {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kRequest = "GET /lokaal/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kOpenHead = "GET /lokaal/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr std::size_t kPipelined = 40000;

// Pipelined requests, one more than a send takes, so a send may start anywhere
// within the first.
const std::string& pipelineBlock() {
  static const std::string block = [] {
    std::string b;
    while (b.size() < 16384 + kRequest.size()) b += kRequest;
    return b;
  }();
  return block;
}

// The endless part of a large header block: 1 KiB header lines.
const std::string& fillBlock() {
  static const std::string block = [] {
    std::string line = "X-Fill: " + std::string(1014, 'a') + "\r\n";
    std::string b;
    for (int i = 0; i < 64; ++i) b += line;
    return b;
  }();
  return block;
}

struct Conn {
  int fd = -1;
  std::size_t sent = 0;  // bytes of the endless or pipelined part sent
  Clock::time_point next;
};

// Sends what the socket takes now; false when the connection failed.
bool sendSome(int fd, std::string_view data, std::size_t& sent) {
  ssize_t n = zd::sendNoSignal(fd, data.data(), data.size());
  if (n > 0) {
    sent += static_cast<std::size_t>(n);
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

const char* attackName(Attack a) {
  switch (a) {
    case Attack::Idle:
      return "idle";
    case Attack::KeptAlive:
      return "kept-alive";
    case Attack::HeaderDrip:
      return "header drip";
    case Attack::LargeHeaders:
      return "large headers";
    case Attack::NeverRead:
      return "never-read pipelined replies";
    case Attack::SlowRead:
      return "slowly read refused pipelined replies";
  }
  return "?";
}

HostileClient::HostileClient(std::string source, std::string target, Attack attack, std::size_t count,
                             std::size_t headerBytes)
    : source_(std::move(source)), target_(std::move(target)), attack_(attack), count_(count),
      headerBytes_(headerBytes) {
  thread_ = std::thread([this] { run(); });
}

HostileClient::~HostileClient() { stop(); }

void HostileClient::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

bool HostileClient::waitOpened(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  while (opened() < n) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void HostileClient::run() {
  std::vector<Conn> conns;
  bool filled = false;
  auto nextRound = Clock::now();
  const bool reads = attack_ != Attack::NeverRead;
  while (!stopping_) {
    // Top up: everything at first, then a bounded number per round of 50 ms.
    std::size_t want = count_ > conns.size() ? count_ - conns.size() : 0;
    if (filled && Clock::now() < nextRound) want = 0;
    if (filled && want > kReopenPerRound) want = kReopenPerRound;
    if (want > 0) nextRound = Clock::now() + 50ms;
    for (std::size_t i = 0; i < want && !stopping_; ++i) {
      int fd = connectFrom(source_, target_, 2s);
      if (fd < 0) continue;
      zd::setNonBlocking(fd, true);
      opened_++;
      Conn c{fd, 0, Clock::now()};
      std::size_t ignored = 0;
      if (attack_ == Attack::HeaderDrip) {
        sendSome(fd, kOpenHead + "X-Drip: ", ignored);
        c.next = Clock::now() + 500ms;
      } else if (attack_ == Attack::LargeHeaders) {
        sendSome(fd, kOpenHead, ignored);
      }
      conns.push_back(c);
    }
    filled = true;
    open_ = conns.size();

    const auto now = Clock::now();
    std::vector<zd::PollFd> fds;
    fds.reserve(conns.size());
    for (Conn& c : conns) {
      short events = reads && (attack_ != Attack::SlowRead || now >= c.next) ? POLLIN : 0;
      if (attack_ == Attack::KeptAlive && now >= c.next) {
        std::size_t ignored = 0;
        sendSome(c.fd, kRequest, ignored);
        c.next = now + 1s;
      } else if (attack_ == Attack::HeaderDrip && now >= c.next) {
        std::size_t ignored = 0;
        sendSome(c.fd, "a", ignored);
        c.next = now + 500ms;
      }
      const std::size_t fill = headerBytes_ > kOpenHead.size() ? headerBytes_ - kOpenHead.size() : 0;
      if ((attack_ == Attack::LargeHeaders && c.sent < fill) ||
          ((attack_ == Attack::NeverRead || attack_ == Attack::SlowRead) && c.sent < kPipelined * kRequest.size()))
        events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    if (zd::pollSockets(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;

    std::vector<Conn> kept;
    kept.reserve(conns.size());
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      bool alive = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
      if (alive && (fds[i].revents & POLLIN)) {
        char buf[16384];
        const bool slow = attack_ == Attack::SlowRead;
        ssize_t n = zd::recvSome(c.fd, buf, slow ? 64 : sizeof buf);
        alive = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
        if (slow) c.next = now + 500ms;
      }
      if (alive && (fds[i].revents & POLLOUT)) {
        if (attack_ == Attack::LargeHeaders) {
          const std::string& b = fillBlock();
          const std::size_t fill = headerBytes_ - kOpenHead.size();
          const std::size_t n = std::min<std::size_t>(16384, fill - c.sent);
          alive = sendSome(c.fd, std::string_view(b).substr(c.sent % b.size(), n), c.sent);
        } else {
          // The pipelined requests, as far as the socket takes them.
          alive = sendSome(c.fd, std::string_view(pipelineBlock()).substr(c.sent % kRequest.size(), 16384),
                           c.sent);
        }
      }
      if (alive) {
        kept.push_back(c);
      } else {
        zd::closeSocket(c.fd);
      }
    }
    conns.swap(kept);
    open_ = conns.size();
  }
  for (Conn& c : conns) zd::closeSocket(c.fd);
  open_ = 0;
}

}  // namespace zd::fakes
