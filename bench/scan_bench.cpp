// Prints how long scans of 253 loopback targets take: targets that refuse at
// once, targets that stay silent until the 500 ms connect limit (the floor is
// four rounds of 64), and targets that accept but offer nothing to identify.
// Figures only; nothing is asserted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/tcp_listener.h"
#include "scan.h"
#include "support/sys.h"

namespace {

using Clock = std::chrono::steady_clock;

int boundSocket(int type, int port = 0) {
  int fd = zd::openSocket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

int portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A loopback port nobody listens on.
int closedPort(int type) {
  int fd = boundSocket(type);
  int port = portOf(fd);
  ::close(fd);
  return port;
}

void timeScan(const char* what, const std::string& targets) {
  ::setenv("KOVRA_ZENDOOR_SCAN", targets.c_str(), 1);
  const auto start = Clock::now();
  const auto found = zd::scan();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-58s %8.3f s  (%zu found)\n", what, secs, found.size());
}

std::string repeat(const std::string& target, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += (i ? "," : "") + target;
  return out;
}

}  // namespace

int main() {
  zd::setIdentificationPorts(closedPort(SOCK_DGRAM), closedPort(SOCK_STREAM));

  // 1. 127.0.1.1 .. 127.0.1.253 on a closed port: each connection is refused at once.
  {
    const std::string port = std::to_string(closedPort(SOCK_STREAM));
    std::string targets;
    for (int i = 1; i <= 253; i++) targets += (i > 1 ? "," : "") + ("127.0.1." + std::to_string(i) + ":" + port);
    timeScan("253 targets refusing at once", targets);
  }

  // 2. A listener that never accepts, its queue already full: further
  // connection requests go unanswered, as with a host that is not there.
  {
    int lfd = boundSocket(SOCK_STREAM);
    ::listen(lfd, 0);
    const int port = portOf(lfd);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
      int c = zd::openSocket(AF_INET, SOCK_STREAM, 0, /*nonBlocking=*/true);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(c);
    }
    ::usleep(200000);
    timeScan("253 silent targets (floor: 4 rounds x 0.5 s = 2 s)", repeat("127.0.0.1:" + std::to_string(port), 253));
    for (int c : fillers) ::close(c);
    ::close(lfd);
  }

  // 3. Every target accepts; SNMP and web ports are closed, so identification
  // ends as soon as the refusals arrive.
  {
    zd::fakes::TcpListener device([](int) {});
    timeScan("253 accepting targets, nothing to identify", repeat(device.address(), 253));
  }
  return 0;
}
