// A hostile device on the shop network, for tests and benchmarks of the HTTP
// servers: from one client address it keeps up to `count` connections to one
// server, each held in one of the ways such a device holds them, and reopens
// every connection the server closes (the first `count` at once, later ones at
// most kReopenPerRound per round of 50 ms), until it is stopped.
//
// Thread-safe: the connections live on a thread of their own; the counters may
// be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace zd::fakes {

enum class Attack {
  Idle,          // connect and send nothing
  KeptAlive,     // a small request every second on each connection, replies read
  HeaderDrip,    // a request's header lines, one byte every 500 ms, never ending
  LargeHeaders,  // header lines up to headerBytes at once, then held unfinished
  NeverRead,     // 40,000 pipelined requests per connection, replies never read
  SlowRead,      // the same pipelined requests (refused: no key, no Origin), replies
                 // read 64 bytes every 500 ms
};
const char* attackName(Attack a);

class HostileClient {
 public:
  static constexpr std::size_t kReopenPerRound = 16;

  // source: this client's address (e.g. "127.0.0.3"); target: the server's
  // IPv4 host:port. The requests name the local print API's status path.
  // headerBytes: the size of a LargeHeaders block.
  HostileClient(std::string source, std::string target, Attack attack, std::size_t count,
                std::size_t headerBytes = 15u << 10);
  ~HostileClient();
  HostileClient(const HostileClient&) = delete;
  HostileClient& operator=(const HostileClient&) = delete;

  // Closes every connection; the destructor calls it.
  void stop();
  // Connections opened so far.
  std::size_t opened() const { return opened_.load(); }
  // Connections open now, as far as this client can tell (a server's close
  // shows at once, except on a connection that never reads: there only a reset
  // or a failed write shows it).
  std::size_t open() const { return open_.load(); }
  // Waits until at least n connections were opened; false on timeout.
  bool waitOpened(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void run();

  const std::string source_, target_;
  const Attack attack_;
  const std::size_t count_;
  const std::size_t headerBytes_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> opened_{0}, open_{0};
  std::thread thread_;
};

}  // namespace zd::fakes
