// The portable system calls, checked on the descriptors themselves and over real
// loopback sockets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "support/net.h"
#include "support/sys.h"

namespace zd {
namespace {

using namespace std::chrono_literals;

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(Sys, OpenSocketSetsItsFlags) {
  struct Case {
    int family, type;
    bool nonBlocking;
  } cases[] = {
      {AF_INET, SOCK_STREAM, false}, {AF_INET, SOCK_STREAM, true},
      {AF_INET, SOCK_DGRAM, false},  {AF_INET, SOCK_DGRAM, true},
      {AF_UNIX, SOCK_STREAM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " type " << c.type << " nonBlocking "
                                    << c.nonBlocking);
    int fd = openSocket(c.family, c.type, 0, c.nonBlocking);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(closeOnExec(fd));
    EXPECT_EQ(nonBlocking(fd), c.nonBlocking);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, c.type);  // the flags never leak into the type
    ::close(fd);
  }
  errno = 0;
  EXPECT_EQ(openSocket(-1, SOCK_STREAM, 0), -1);
  EXPECT_NE(errno, 0);
}

TEST(Sys, OpenPipeGivesTwoCloseOnExecNonBlockingEnds) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(openPipe(fds)) << std::strerror(errno);
  for (int fd : fds) {
    EXPECT_TRUE(closeOnExec(fd));
    EXPECT_TRUE(nonBlocking(fd));
  }
  char b = 0;
  errno = 0;
  EXPECT_EQ(::read(fds[0], &b, 1), -1);  // empty: never blocks
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(::read(fds[0], &b, 1), 1);
  EXPECT_EQ(b, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Sys, SetNonBlockingSwitchesBothWays) {
  int fd = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(setNonBlocking(fd, true));
  EXPECT_TRUE(nonBlocking(fd));
  EXPECT_TRUE(setNonBlocking(fd, true));
  EXPECT_TRUE(nonBlocking(fd));
  EXPECT_TRUE(setNonBlocking(fd, false));
  EXPECT_FALSE(nonBlocking(fd));
  EXPECT_TRUE(closeOnExec(fd));  // the descriptor flags stay as they were
  ::close(fd);
  EXPECT_FALSE(setNonBlocking(fd, true));
  EXPECT_EQ(errno, EBADF);
}

// The accepted socket is close-on-exec and blocking, also from a listener in
// non-blocking mode (which some systems pass on to accepted sockets).
TEST(Sys, AcceptSocketIsCloseOnExecAndBlocking) {
  for (bool listenerNonBlocking : {false, true}) {
    SCOPED_TRACE(listenerNonBlocking ? "non-blocking listener" : "blocking listener");
    std::string err;
    int lfd = listenTcp("127.0.0.1:0", &err);
    ASSERT_GE(lfd, 0) << err;
    ASSERT_TRUE(setNonBlocking(lfd, listenerNonBlocking));
    if (listenerNonBlocking) {
      EXPECT_EQ(acceptSocket(lfd), -1);  // nobody waiting: no socket, and no block
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    }
    int client = connectTcp("127.0.0.1", std::to_string(localPort(lfd)), 5s, &err);
    ASSERT_GE(client, 0) << err;
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = acceptSocket(lfd);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(closeOnExec(fd));
    EXPECT_FALSE(nonBlocking(fd));
    ASSERT_EQ(sendNoSignal(client, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_WAITALL), 2);
    ::close(fd);
    ::close(client);
    ::close(lfd);
  }
}

// Writes to a peer that has gone until the write fails; the child exits 0 when
// it failed with EPIPE or ECONNRESET. SIGPIPE is at its default (end the
// process), so a raised signal shows as a killed child.
void writeToGonePeer(bool reset) {
  ::signal(SIGPIPE, SIG_DFL);
  std::string err;
  int lfd = listenTcp("127.0.0.1:0", &err);
  if (lfd < 0) ::_exit(10);
  int peer = connectTcp("127.0.0.1", std::to_string(localPort(lfd)), 5s, &err);
  if (peer < 0) ::_exit(11);
  // Accepted without the helpers, so the socket carries no option of ours.
  int fd = ::accept(lfd, nullptr, nullptr);
  if (fd < 0) ::_exit(12);
  if (reset) {
    linger lg{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(peer);
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 1000; ++i) {
    if (sendNoSignal(fd, chunk.data(), chunk.size()) < 0)
      ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 13);
    std::this_thread::sleep_for(5ms);
  }
  ::_exit(14);
}

TEST(SysDeathTest, SendToGonePeerFailsWithoutSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeToGonePeer(true), testing::ExitedWithCode(0), "") << "peer reset";
  EXPECT_EXIT(writeToGonePeer(false), testing::ExitedWithCode(0), "") << "peer closed";
}

TEST(Sys, HostNameIsTheSystems) {
  char buf[1024] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_FALSE(hostName().empty());
  EXPECT_EQ(hostName(), std::string(buf));
}

TEST(Sys, UnreachableErrors) {
  for (int e : {ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH}) EXPECT_TRUE(isUnreachableError(e)) << e;
  for (int e : {0, ECONNREFUSED, ECONNRESET, EAGAIN, ETIMEDOUT, EPERM, EMFILE})
    EXPECT_FALSE(isUnreachableError(e)) << e;
}

// Only macOS 15 and later refuse the local network to an app by a privacy
// setting, and report it as EHOSTUNREACH; elsewhere that error keeps its meaning.
TEST(Sys, LocalNetworkRefusalOnlyOnNewerMacOS) {
  const bool mac = std::string(ZENDOOR_OS) == "darwin";
  EXPECT_EQ(macosMajorVersion() >= 11 || macosMajorVersion() == 10, mac);
  EXPECT_EQ(mayBeLocalNetworkRefusal(EHOSTUNREACH), mac && macosMajorVersion() >= 15);
  for (int e : {0, ECONNREFUSED, ETIMEDOUT, ENETUNREACH}) EXPECT_FALSE(mayBeLocalNetworkRefusal(e)) << e;
}

TEST(Sys, ConnectTellsTheErrorNumber) {
  // A port nobody listens on: bound, never listening, so it refuses.
  int holder = openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string port = std::to_string(localPort(holder));
  std::string err;
  int no = -1;
  EXPECT_LT(connectTcp("127.0.0.1", port, 2s, &err, &no), 0);
  EXPECT_EQ(no, ECONNREFUSED) << err;
  // A name that does not resolve has no error number.
  setResolver([](const std::string&, const std::string&, int, std::vector<ResolvedAddr>&) {
    return std::string("no such host");
  });
  no = -1;
  EXPECT_LT(connectTcp("printer.localhost", port, 2s, &err, &no), 0);
  setResolver(nullptr);
  EXPECT_EQ(no, 0) << err;
  ::close(holder);
}

TEST(Sys, ProcessUsageOfThisProcess) {
  auto before = processUsage(::getpid());
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(before->residentKb, 0);
  EXPECT_GE(before->threads, 1);
  EXPECT_GE(before->cpuSeconds, 0);

  // One more thread shows in the count while it lives.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread extra([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  auto during = processUsage(::getpid());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_one();
  extra.join();
  ASSERT_TRUE(during.has_value());
  EXPECT_GE(during->threads, before->threads + 1);

  // Work done shows as CPU time (checked for growth only, never for speed).
  std::atomic<unsigned long> sink{0};
  double cpu = before->cpuSeconds;
  for (int round = 0; round < 2000 && cpu <= before->cpuSeconds; ++round) {
    for (unsigned long i = 0; i < 2000000; ++i) sink.fetch_add(i, std::memory_order_relaxed);
    cpu = processUsage(::getpid())->cpuSeconds;
  }
  EXPECT_GT(cpu, before->cpuSeconds);
}

TEST(Sys, ProcessUsageOfAGoneProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(processUsage(pid).has_value());
  EXPECT_FALSE(tcpPeersOf(pid, 80).has_value());
}

TEST(Sys, TcpPeersOfThisProcessPerRemoteAddress) {
  std::string err;
  int listener = listenTcp("127.0.0.1:0", &err);
  ASSERT_GE(listener, 0) << err;
  const int port = localPort(listener);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto none = tcpPeersOf(::getpid(), port);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());  // the listener itself is left out

  std::vector<int> fds;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
    int c = fakes::connectFrom(from, addr, std::chrono::seconds(5));
    ASSERT_GE(c, 0) << from;
    fds.push_back(c);
    int a = acceptSocket(listener);
    ASSERT_GE(a, 0);
    fds.push_back(a);
  }
  auto peers = tcpPeersOf(::getpid(), port);
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(*peers, (std::map<std::string, int>{{"127.0.0.2", 2}, {"127.0.0.3", 1}}));
  // A closed connection no longer counts.
  ::close(fds[1]);
  peers = tcpPeersOf(::getpid(), port);
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(*peers, (std::map<std::string, int>{{"127.0.0.2", 1}, {"127.0.0.3", 1}}));
  for (size_t i = 0; i < fds.size(); ++i)
    if (i != 1) ::close(fds[i]);
  ::close(listener);
}

}  // namespace
}  // namespace zd
