// Shared pieces of the queue service's tests: a service on a fake print system
// with its map in a temporary folder, and a raw client that tells how a
// connection ended.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_queue_system.h"
#include "fakes/tcp_listener.h"
#include "queues.h"
#include "support/net.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd::testing {

using namespace std::chrono_literals;

// Events the service reported.
struct Events {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> list;
  std::vector<std::pair<bool, std::string>> all() {
    std::lock_guard<std::mutex> lock(mu);
    return list;
  }
};

struct ServiceFixture {
  fakes::TempDir dir;
  std::shared_ptr<fakes::FakeQueueSystem> system = std::make_shared<fakes::FakeQueueSystem>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  int firstPort = fakes::freePort();

  QueueService::Options options() const {
    QueueService::Options o;
    o.system = system;
    o.mapPath = dir / "queues.json";
    o.firstPort = firstPort;
    auto ev = events;
    o.event = [ev](bool ok, const std::string& text) {
      std::lock_guard<std::mutex> lock(ev->mu);
      ev->list.emplace_back(ok, text);
    };
    return o;
  }
  std::unique_ptr<QueueService> make() const { return std::make_unique<QueueService>(options()); }
  std::unique_ptr<QueueService> make(QueueService::Options o) const { return std::make_unique<QueueService>(std::move(o)); }
};

// The port the snapshot gives a queue (0 when it is not listed).
inline int portOf(const QueueService& s, const std::string& name) {
  for (const QueueView& v : s.snapshot().queues)
    if (v.info.name == name) return v.port;
  return 0;
}

inline bool servedIn(const QueueService& s, const std::string& name) {
  for (const QueueView& v : s.snapshot().queues)
    if (v.info.name == name) return v.served;
  return false;
}

// Whether something listens on 127.0.0.1:port. The acceptor opens and closes
// ports just after a refresh, so this waits (bounded) for the wanted answer.
inline bool listensWithin(int port, bool want, std::chrono::milliseconds wait = 5s) {
  return fakes::BridgeProcess::waitFor(
      [&] {
        std::string err;
        int fd = connectTcp("127.0.0.1", std::to_string(port), 1s, &err);
        if (fd >= 0) closeSocket(fd);
        return (fd >= 0) == want;
      },
      wait);
}

// Waits (bounded) until the test can listen on 127.0.0.1:port itself, which
// shows that nothing listens there any more, and returns that socket: while
// the test holds it, no other program on the machine can take the port (a
// port that was free once is not the test's). -1 when it never came free.
inline int holdPortWithin(int port, std::chrono::milliseconds wait = 5s) {
  int held = -1;
  fakes::BridgeProcess::waitFor(
      [&] {
        std::string err;
        held = listenTcp("127.0.0.1:" + std::to_string(port), &err);
        return held >= 0;
      },
      wait);
  return held;
}

enum class End { Eof, Reset, Timeout };

inline std::string endName(End e) {
  switch (e) {
    case End::Eof: return "Eof";
    case End::Reset: return "Reset";
    case End::Timeout: return "Timeout";
  }
  return "?";
}

struct Exchange {
  std::string received;
  End end = End::Timeout;
};

// Reads until the peer ends the connection or the wait is over.
inline Exchange readToEnd(int fd, std::chrono::milliseconds wait = 10s) {
  Exchange x;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return x;
    if (pollSocket(fd, POLLIN, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recvSome(fd, buf, sizeof buf);
    if (n > 0) {
      x.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    x.end = n == 0 ? End::Eof : (errno == ECONNRESET ? End::Reset : End::Timeout);
    return x;
  }
}

inline int connectTo(int port) {
  std::string err;
  return connectTcp("127.0.0.1", std::to_string(port), 5s, &err);
}

// Returns the error text of the write, empty when every byte went out.
inline std::string sendAll(int fd, const std::string& bytes) {
  return writeAll(fd, bytes, std::chrono::steady_clock::now() + 10s);
}

// Sends bytes, ends the sending side (unless keepOpen) and reads to the end.
inline Exchange talk(int port, const std::string& bytes, bool keepOpen = false) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  const std::string sent = sendAll(fd, bytes);
  if (!keepOpen) shutdownWrite(fd);
  Exchange x = readToEnd(fd);
  closeSocket(fd);
  // A reset that came before our bytes went out is reported to the write, and
  // the read after it sees a plain end.
  if (sent == std::strerror(ECONNRESET) && x.end == End::Eof) x.end = End::Reset;
  return x;
}

// Whether this system's reset (resetOnClose, then closeSocket: the service's
// refusal) reaches the peer as one. Under Wine it arrives as an orderly end,
// so the tests that tell a refusal from an orderly close skip there.
inline bool resetsReachThePeer() {
  static const bool seen = [] {
    fakes::TcpListener peer([](int fd) { resetOnClose(fd); });
    int fd = connectTo(peer.port());
    if (fd < 0) return true;  // the tests then fail on their own connections
    const End end = readToEnd(fd, 5s).end;
    closeSocket(fd);
    return end == End::Reset;
  }();
  return seen;
}
inline constexpr const char* kNoReset =
    "under Wine a socket closed with SO_LINGER 0 ends in order, not with a reset, so a refusal looks like an "
    "orderly close";

}  // namespace zd::testing
