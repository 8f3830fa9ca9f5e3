// A TCP listener for fake peers: binds host:0 (an ephemeral loopback port, or
// a fixed one when given) and runs serve(fd) on a thread per connection. The
// serve function owns nothing: the listener closes the socket after it returns.
// stop() (and the destructor) closes the listener and waits for every
// connection thread; serve functions should watch stopping() when they loop.
// Options: a small listen queue and a late start of accepting (a device that
// is switched off: its full queue lets further connection attempts time out),
// and a receive buffer that every accepted connection gets from the start.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zd::fakes {

class TcpListener {
 public:
  using Serve = std::function<void(int fd)>;
  struct Options {
    int backlog = 512;
    int receiveBuffer = 0;  // above 0: SO_RCVBUF of the listener, inherited by connections
    bool accepting = true;  // false: accept nothing until startAccepting()
  };

  explicit TcpListener(Serve serve, std::string host = "127.0.0.1", int port = 0);
  TcpListener(Serve serve, Options options, std::string host = "127.0.0.1", int port = 0);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "host:port".
  std::string address() const;
  bool stopping() const { return stopping_.load(); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Starts accepting (Options::accepting false).
  void startAccepting() { accepting_ = true; }
  void stop();

 private:
  void acceptLoop();

  Serve serve_;
  std::string host_;
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepting_{true};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> connFds_;
};

}  // namespace zd::fakes
