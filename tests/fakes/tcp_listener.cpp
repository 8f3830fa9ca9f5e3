#include "fakes/tcp_listener.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/sock.h"
#include "support/sys.h"

namespace zd::fakes {

TcpListener::TcpListener(Serve serve, std::string host, int port)
    : TcpListener(std::move(serve), Options{}, std::move(host), port) {}

TcpListener::TcpListener(Serve serve, Options options, std::string host, int port)
    : serve_(std::move(serve)), host_(std::move(host)) {
  accepting_ = options.accepting;
  fd_ = zd::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  zd::prepareListener(fd_);
  if (options.receiveBuffer > 0) zd::setIntOption(fd_, SOL_SOCKET, SO_RCVBUF, options.receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host_.c_str(), &sa.sin_addr) != 1) {
    zd::closeSocket(fd_);
    throw std::runtime_error("bad host");
  }
  if (zd::bindSocket(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      zd::listenSocket(fd_, options.backlog) != 0) {
    int e = errno;
    zd::closeSocket(fd_);
    throw std::runtime_error(std::string("bind/listen: ") + std::strerror(e));
  }
  sockaddr_storage bound{};
  zd::localAddress(fd_, bound);
  port_ = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpListener::~TcpListener() { stop(); }

std::string TcpListener::address() const { return host_ + ":" + std::to_string(port_); }

void TcpListener::acceptLoop() {
  while (!stopping_) {
    if (!accepting_) {
      zd::pollSockets(nullptr, 0, 20);
      continue;
    }
    if (zd::pollSocket(fd_, POLLIN, 50) <= 0) continue;
    int c = zd::acceptSocket(fd_);
    if (c < 0) continue;
    accepted_++;
    std::lock_guard<std::mutex> lock(mu_);
    connFds_.push_back(c);
    conns_.emplace_back([this, c] {
      serve_(c);
      std::lock_guard<std::mutex> l(mu_);
      for (auto& f : connFds_)
        if (f == c) f = -1;
      zd::closeSocket(c);
    });
  }
}

void TcpListener::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptThread_.joinable()) acceptThread_.join();
  zd::closeSocket(fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wake serve functions blocked in read or write.
    for (int f : connFds_)
      if (f >= 0) zd::shutdownBoth(f);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

}  // namespace zd::fakes
