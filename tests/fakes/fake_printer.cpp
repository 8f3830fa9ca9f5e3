#include "fakes/fake_printer.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/net.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd::fakes {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kPollMs = 20;

void sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = zd::sendNoSignal(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
}  // namespace

const char* connEndName(ConnEnd e) {
  switch (e) {
    case ConnEnd::Open:
      return "open";
    case ConnEnd::Eof:
      return "eof";
    case ConnEnd::Reset:
      return "reset";
    case ConnEnd::Ours:
      return "ours";
    case ConnEnd::Error:
      return "error";
  }
  return "?";
}

FakePrinter::FakePrinter(PrinterBehaviour behaviour) : behaviour_(std::move(behaviour)) {
  TcpListener::Options o;
  o.receiveBuffer = behaviour_.receiveBuffer;
  if (behaviour_.switchedOff) {
    o.backlog = 1;
    o.accepting = false;
  }
  listener_ = std::make_unique<TcpListener>([this](int fd) { serve(fd); }, o);
  if (behaviour_.switchedOff) fillAcceptQueue();
}

FakePrinter::~FakePrinter() { stop(); }

void FakePrinter::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  listener_->stop();
  std::lock_guard<std::mutex> lock(mu_);
  for (int f : fillers_) zd::closeSocket(f);
  fillers_.clear();
}

// Connects to ourselves until an attempt no longer completes: from then on the
// system drops further attempts (a full listen queue answers no SYN), as a
// switched-off device does.
void FakePrinter::fillAcceptQueue() {
  for (int i = 0; i < 64; ++i) {
    int c = zd::openSocket(AF_INET, SOCK_STREAM, 0, /*nonBlocking=*/true);
    if (c < 0) throw std::runtime_error("socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = zd::connectSocket(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bool connected = r == 0;
    if (!connected && errno == EINPROGRESS)
      connected = zd::pollSocket(c, POLLOUT, 300) == 1 && zd::pendingError(c) == 0;
    if (!connected) {
      zd::closeSocket(c);
      if (i == 0) throw std::runtime_error("cannot connect to the switched-off printer's own port");
      return;
    }
    sockaddr_storage mine{};
    zd::localAddress(c, mine);
    std::lock_guard<std::mutex> lock(mu_);
    fillers_.push_back(c);
    fillerPorts_.push_back(ntohs(reinterpret_cast<const sockaddr_in&>(mine).sin_port));
  }
  throw std::runtime_error("the listen queue of the switched-off printer does not fill");
}

void FakePrinter::switchOn() {
  listener_->startAccepting();
  std::lock_guard<std::mutex> lock(mu_);
  for (int f : fillers_) zd::closeSocket(f);
  fillers_.clear();
}

void FakePrinter::resumeReading() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    resumed_ = true;
  }
  changed_.notify_all();
}

bool FakePrinter::waitForResume() const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stopping_ || resumed_; });
  return !stopping_;
}

size_t FakePrinter::arrivedBytes(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (i >= conns_.size()) return 0;
  const long waiting = fds_[i] >= 0 ? zd::bytesWaiting(fds_[i]) : 0;
  return conns_[i].bytes.size() + static_cast<size_t>(std::max(waiting, 0L));
}

int FakePrinter::port() const { return listener_->port(); }

std::string FakePrinter::address() const { return listener_->address(); }

ApiPrinter FakePrinter::printer(int64_t id) const {
  ApiPrinter p;
  p.id = id;
  p.name = "Fake " + std::to_string(id);
  p.ip = listener_->host();
  p.port = port();
  return p;
}

size_t FakePrinter::connectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

ConnRecord FakePrinter::connection(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (i >= conns_.size()) return {};
  return conns_[i];
}

std::string FakePrinter::jobBytes(size_t i) const {
  std::string b = connection(i).bytes;
  if (b.compare(0, kPaperQuery.size(), kPaperQuery) == 0) b.erase(0, kPaperQuery.size());
  return b;
}

bool FakePrinter::waitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

bool FakePrinter::waitForBytes(size_t i, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return i < conns_.size() && conns_[i].bytes.size() >= n; });
}

bool FakePrinter::waitForEnd(size_t i, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return i < conns_.size() && conns_[i].end != ConnEnd::Open; });
}

bool FakePrinter::waitForGone(size_t i, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return i < conns_.size() && conns_[i].gone != Clock::time_point{}; });
}

size_t FakePrinter::addConnection() {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.emplace_back();
  fds_.push_back(-1);
  changed_.notify_all();
  return conns_.size() - 1;
}

void FakePrinter::append(size_t i, const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_[i].bytes.append(data, n);
  conns_[i].lastByte = Clock::now();
  changed_.notify_all();
}

void FakePrinter::finish(size_t i, ConnEnd end) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conns_[i].end == ConnEnd::Open) conns_[i].end = end;
  changed_.notify_all();
}

void FakePrinter::stamp(size_t i, Clock::time_point ConnRecord::*field) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_[i].*field = Clock::now();
  changed_.notify_all();
}

// After the sender's FIN: a status byte to a socket that is still open is read
// (or at least taken in); once the sender has closed it for good, the system
// answers with a reset and the next send fails.
void FakePrinter::watchUntilGone(int fd, size_t i) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    lock.unlock();
    // A full buffer only runs out the short deadline; a closed peer fails.
    const std::string err = writeAll(fd, behaviour_.unsolicited, Clock::now() + kPollMs * 1ms);
    const bool failed = !err.empty() && err != "i/o timeout";
    lock.lock();
    if (failed) {
      conns_[i].gone = Clock::now();
      changed_.notify_all();
      return;
    }
    changed_.wait_for(lock, behaviour_.unsolicitedEvery, [&] { return stopping_; });
  }
}

void FakePrinter::holdUntilStopped() const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return stopping_; });
}

void FakePrinter::serve(int fd) {
  {
    // The queue's own fillers are no printer connections.
    sockaddr_storage peer{};
    zd::peerAddress(fd, peer);
    const int peerPort = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    std::lock_guard<std::mutex> lock(mu_);
    for (int p : fillerPorts_)
      if (p == peerPort) return;
  }
  const size_t me = addConnection();
  {
    std::lock_guard<std::mutex> lock(mu_);
    fds_[me] = fd;
  }
  serveConnection(fd, me);
  std::lock_guard<std::mutex> lock(mu_);
  fds_[me] = -1;
}

void FakePrinter::serveConnection(int fd, size_t me) {
  const PrinterBehaviour& b = behaviour_;
  if (b.neverRead) {
    holdUntilStopped();
    finish(me, ConnEnd::Ours);
    return;
  }

  std::vector<char> buf(std::max<size_t>(b.readChunk, 1));
  std::string head;  // the first bytes, to recognise the paper query
  size_t total = 0;
  bool queryHandled = false;
  bool paused = false;
  Clock::time_point nextStatus{};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    const bool statusDue = queryHandled && !b.unsolicited.empty();
    int wait = kPollMs;
    if (statusDue) {
      auto now = Clock::now();
      if (now >= nextStatus) {
        zd::sendNoSignal(fd, b.unsolicited.data(), b.unsolicited.size(), MSG_DONTWAIT);
        nextStatus = now + b.unsolicitedEvery;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextStatus - Clock::now());
      wait = static_cast<int>(std::clamp<long long>(left.count(), 0, kPollMs));
    }
    int r = zd::pollSocket(fd, POLLIN, wait);
    if (r < 0 && errno != EINTR) {
      finish(me, ConnEnd::Error);
      return;
    }
    if (r <= 0) continue;

    size_t want = buf.size();
    if (b.resetAfterBytes > 0) want = std::min(want, b.resetAfterBytes - total);
    if (b.stopAfterBytes > total) want = std::min(want, b.stopAfterBytes - total);
    if (!paused && b.pauseAfterBytes > total) want = std::min(want, b.pauseAfterBytes - total);
    ssize_t n = zd::recvSome(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      finish(me, errno == ECONNRESET ? ConnEnd::Reset : ConnEnd::Error);
      return;
    }
    if (n == 0) {
      finish(me, ConnEnd::Eof);
      if (b.neverClose) {
        if (!b.unsolicited.empty()) watchUntilGone(fd, me);
        holdUntilStopped();
      }
      return;
    }
    append(me, buf.data(), static_cast<size_t>(n));
    total += static_cast<size_t>(n);
    if (!queryHandled) {
      head.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), kPaperQuery.size()));
      if (head.size() >= kPaperQuery.size()) {
        queryHandled = true;
        if (head.compare(0, kPaperQuery.size(), kPaperQuery) == 0 && !b.queryReply.empty()) {
          sendAll(fd, b.queryReply);
          stamp(me, &ConnRecord::answered);
        }
        if (b.closeAfterQuery) {
          finish(me, ConnEnd::Ours);
          return;
        }
        nextStatus = Clock::now() + b.unsolicitedEvery;
      }
    }
    if (b.resetAfterBytes > 0 && total >= b.resetAfterBytes) {
      if (b.resetDelay.count() > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait_for(lock, b.resetDelay, [&] { return stopping_; });
      }
      const long unread = zd::bytesWaiting(fd);
      if (unread > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        conns_[me].unreadAtReset = static_cast<size_t>(unread);
      }
      // The listener's close then sends a reset.
      zd::resetOnClose(fd);
      finish(me, ConnEnd::Ours);
      return;
    }
    if (b.pauseAfterBytes > 0 && !paused && total >= b.pauseAfterBytes) {
      paused = true;
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_for(lock, b.pauseFor, [&] { return stopping_; });
    }
    if (b.stopAfterBytes > 0 && total == b.stopAfterBytes && !waitForResume()) break;
    if (b.readPause.count() > 0) std::this_thread::sleep_for(b.readPause);
  }
  finish(me, ConnEnd::Ours);
}

bool sendQueueReported() {
  static const bool known = [] {
    FakePrinter fake;
    std::string err;
    int fd = connectTcp("127.0.0.1", std::to_string(fake.port()), 2s, &err);
    if (fd < 0) return true;  // the test itself then fails on its connection
    const bool told = zd::unsentBytes(fd).has_value();
    zd::closeSocket(fd);
    return told;
  }();
  return known;
}

ClosedPort::ClosedPort() {
  fd_ = zd::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage bound{};
  if (zd::bindSocket(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !zd::localAddress(fd_, bound)) {
    zd::closeSocket(fd_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

ClosedPort::~ClosedPort() { zd::closeSocket(fd_); }

ApiPrinter ClosedPort::printer(int64_t id) const {
  ApiPrinter p;
  p.id = id;
  p.name = "Closed " + std::to_string(id);
  p.ip = "127.0.0.1";
  p.port = port_;
  return p;
}

}  // namespace zd::fakes
