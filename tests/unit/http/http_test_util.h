// Shared pieces of the HTTP server tests: a served instance on an ephemeral
// loopback port, a raw client (optionally from another loopback address), a
// request recorder and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_server.h"
#include "support/net.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on an ephemeral loopback port, run() on a thread of its own.
class Served {
 public:
  explicit Served(HttpHandler handler, HttpServer::Options opts = {}) {
    std::string err;
    int fd = listenTcp("127.0.0.1:0", &err);
    if (fd < 0) throw std::runtime_error(err);
    port_ = localPort(fd);
    server_ = std::make_unique<HttpServer>(fd, std::move(handler), opts);
    thread_ = std::thread([this] { result_ = server_->run(); });
  }
  ~Served() { stop(); }

  int port() const { return port_; }
  // Stops the server and returns what run() returned.
  std::string stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
    return result_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::string result_;
};

// Header names compare without regard to case.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct Response {
  bool ok = false;  // a complete response was read
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (sameName(n, name)) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers) {
      if (sameName(h.first, name)) return true;
    }
    return false;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

// A raw HTTP client: writes exactly the given bytes, parses what comes back.
class Client {
 public:
  // source: the client's own address (e.g. "127.0.0.3"), empty for the system's choice.
  explicit Client(int port, const std::string& source = "") {
    fd_ = zd::openSocket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
          zd::bindSocket(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = zd::connectSocket(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // A broken server fails the test instead of hanging it.
    zd::setIoTimeouts(fd_, 20s);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) zd::closeSocket(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = zd::sendNoSignal(fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response. noBody: the request was HEAD (no body follows).
  Response read(bool noBody = false) {
    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    if (r.statusLine.size() < 12) return r;
    r.status = std::stoi(r.statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (r.status / 100 == 1) {
      r.ok = true;
      return r;
    }
    if (noBody || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (r.has("Content-Length")) {
      size_t n = std::stoul(r.header("Content-Length"));
      while (buf_.size() < n) {
        if (!fill()) return r;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      r.ok = true;
      return r;
    }
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    r.ok = true;
    return r;
  }

  // Nothing has arrived (no data, no close) within wait.
  bool quiet(std::chrono::milliseconds wait) {
    if (!buf_.empty()) return false;
    return zd::pollSocket(fd_, POLLIN, static_cast<int>(wait.count())) == 0;
  }

  // Waits until the peer closes (end of stream or reset); false on data or timeout.
  bool closedByPeer() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = zd::recvSome(fd_, &c, 1);
    if (n == 0) return true;
    return n < 0 && (errno == ECONNRESET || errno == EPIPE);
  }

 private:
  bool fill() {
    char tmp[8192];
    ssize_t n = zd::recvSome(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Retries pred for up to 10 s; true once it holds.
inline bool retryFor(const std::function<bool()>& pred) {
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Records the requests a handler saw (any thread may ask).
class Recorder {
 public:
  void add(const HttpRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
  }
  std::vector<HttpRequest> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

 private:
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

inline HttpResponse textReply(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}

}  // namespace zd::testing
