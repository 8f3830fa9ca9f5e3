// Fair admission and bounded memory: per-address and total caps that close an
// idle connection of the busiest address instead of turning a newcomer away,
// never one whose request is being read or handled; the header limit; the
// budget for buffered request bytes; the write deadline for a client that never
// reads, and a stalled reply closed for a newcomer; the idle deadline. Clients come from two loopback addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_test_util.h"
#include "support/http_server.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd {
namespace {

using namespace zd::testing;

const std::string kPos = "127.0.0.2";
const std::string kDevice = "127.0.0.3";
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

HttpHandler okHandler() {
  return [](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(textReply("ok\n")); };
}

// One request answered on a kept-alive connection: afterwards the server has
// accepted it and it is idle.
bool served(Client& c) { return c.send(kGet) && c.read().body == "ok\n"; }

TEST(Admission, AtTheAddressCapTheOldestIdleConnectionOfThatAddressMakesRoom) {
  HttpServer::Options opts;
  opts.maxPerAddress = 2;
  Served srv(okHandler(), opts);
  Client a(srv.port(), kDevice), b(srv.port(), kDevice);
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(served(b));
  // Another address is not counted against the device.
  Client pos(srv.port(), kPos);
  ASSERT_TRUE(served(pos));

  Client c(srv.port(), kDevice);
  EXPECT_TRUE(served(c));
  EXPECT_TRUE(a.closedByPeer());
  EXPECT_TRUE(served(b));
  EXPECT_TRUE(served(pos));
}

TEST(Admission, AtTheServerCapTheOldestIdleConnectionOfTheBusiestAddressMakesRoom) {
  HttpServer::Options opts;
  opts.maxConnections = 4;
  Served srv(okHandler(), opts);
  // The point-of-sale's connection is the oldest of all.
  Client p1(srv.port(), kPos);
  ASSERT_TRUE(served(p1));
  Client d1(srv.port(), kDevice), d2(srv.port(), kDevice), d3(srv.port(), kDevice);
  for (Client* c : {&d1, &d2, &d3}) ASSERT_TRUE(served(*c));

  // A newcomer from the point-of-sale: the device holds the most, its oldest goes.
  Client p2(srv.port(), kPos);
  EXPECT_TRUE(served(p2));
  EXPECT_TRUE(d1.closedByPeer());
  for (Client* c : {&p1, &d2, &d3}) EXPECT_TRUE(served(*c));

  // Two each now: on a tie the oldest idle connection of either goes.
  Client d4(srv.port(), kDevice);
  EXPECT_TRUE(served(d4));
  EXPECT_TRUE(p1.closedByPeer());
  for (Client* c : {&p2, &d2, &d3, &d4}) EXPECT_TRUE(served(*c));
}

// Holds the replies of requests to "/hold" until released.
class Holder {
 public:
  HttpHandler handler() {
    return [this](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
      if (req->path != "/hold") {
        reply(textReply("got " + req->body + "\n"));
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(std::move(reply));
    };
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }
  void release() {
    std::vector<HttpReply> replies;
    {
      std::lock_guard<std::mutex> lock(mu_);
      replies.swap(held_);
    }
    for (auto& r : replies) r(textReply("released\n"));
  }

 private:
  std::mutex mu_;
  std::vector<HttpReply> held_;
};

TEST(Admission, ConnectionsReadingABodyOrInTheirHandlerAreNeverClosedForAnother) {
  Holder holder;
  std::atomic<int> prechecked{0};
  HttpServer::Options opts;
  opts.maxConnections = 2;
  opts.precheck = [&](const HttpRequest&) -> std::optional<HttpResponse> {
    prechecked++;
    return std::nullopt;
  };
  Served srv(holder.handler(), opts);

  Client handling(srv.port(), kDevice);
  ASSERT_TRUE(handling.send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(retryFor([&] { return holder.held() == 1; }));
  Client body(srv.port(), kDevice);
  ASSERT_TRUE(body.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(retryFor([&] { return prechecked.load() == 2; }));

  // Nothing may make room: the newcomer is turned away.
  Client late(srv.port(), kPos);
  ASSERT_TRUE(late.connected());
  late.send(kGet);
  EXPECT_TRUE(late.closedByPeer());

  ASSERT_TRUE(body.send("cd"));
  EXPECT_EQ(body.read().body, "got abcd\n");
  holder.release();
  EXPECT_EQ(handling.read().body, "released\n");

  // Both idle now: the older one makes room.
  Client next(srv.port(), kPos);
  ASSERT_TRUE(next.send(kGet));
  EXPECT_EQ(next.read().body, "got \n");
  EXPECT_TRUE(handling.closedByPeer());
  ASSERT_TRUE(body.send(kGet));
  EXPECT_EQ(body.read().body, "got \n");
}

// A request whose request line and header lines are exactly size bytes.
std::string requestOfSize(size_t size) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

TEST(Admission, HeaderLinesUpToTheLimitAreTakenAndPipeliningGoesOn) {
  HttpServer::Options opts;
  opts.maxHeaderBytes = 1024;
  Served srv(okHandler(), opts);
  struct Case {
    size_t size;
    int status;
  };
  for (const Case& tc : {Case{1024, 200}, Case{1025, 431}, Case{8000, 431}}) {
    Client c(srv.port(), kDevice);
    ASSERT_TRUE(c.send(requestOfSize(tc.size))) << tc.size;
    Response r = c.read();
    ASSERT_TRUE(r.ok) << tc.size;
    EXPECT_EQ(r.status, tc.status) << tc.size;
    if (tc.status == 431) {
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large\n");
      EXPECT_TRUE(c.closedByPeer());
    }
  }
  // Pipelined requests that together pass the limit are each answered.
  Client c(srv.port(), kDevice);
  ASSERT_TRUE(c.send(requestOfSize(1000) + requestOfSize(1000) + requestOfSize(1000)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.read().body, "ok\n") << i;
}

TEST(Admission, OverTheBufferBudgetTheLargestConnectionInItsHeaderLinesIsDropped) {
  HttpServer::Options opts;
  opts.maxHeaderBytes = 48 << 10;
  opts.maxBufferedBytes = 64 << 10;
  Served srv(okHandler(), opts);
  auto start = [](size_t pad) { return "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(pad, 'p'); };
  // 40 KiB, 5 KiB and 10 KiB of unfinished header lines: together over the budget.
  Client big(srv.port(), kDevice), small(srv.port(), kPos), middle(srv.port(), kPos);
  ASSERT_TRUE(big.send(start(40 << 10)));
  ASSERT_TRUE(small.send(start(5 << 10)));
  ASSERT_TRUE(middle.send(start(10 << 10)));

  EXPECT_TRUE(big.closedByPeer());
  for (Client* c : {&small, &middle}) {
    ASSERT_TRUE(c->send("\r\n\r\n"));
    EXPECT_EQ(c->read().body, "ok\n");
  }
}

TEST(Admission, AClientThatNeverReadsIsDroppedAfterTheWriteDeadline) {
  if (runningUnderWine())
    GTEST_SKIP() << "under Wine the server's close of a connection with unread requests is orderly, not a reset, "
                    "and its end waits behind the unread reply: the client never sees it";
  std::atomic<int> calls{0};
  HttpServer::Options opts;
  opts.writeTimeout = 1s;
  opts.maxHeaderBytes = 1024;  // the rest of the pipeline stays unread in the socket
  Served srv(
      [&](std::shared_ptr<const HttpRequest>, HttpReply reply) {
        calls++;
        reply(textReply(std::string(1 << 20, 'r')));
      },
      opts);
  Client c(srv.port(), kDevice);
  std::string pipeline;
  for (int i = 0; i < 1000; ++i) pipeline += kGet;
  ASSERT_TRUE(c.send(pipeline));

  // The server resets the connection with the rest of the pipeline unread.
  bool dropped = false;
  const auto end = Clock::now() + 30s;
  while (!dropped && Clock::now() < end) {
    short revents = 0;
    dropped = pollSocket(c.fd(), 0, 100, &revents) == 1 && (revents & (POLLERR | POLLHUP)) != 0;
  }
  EXPECT_TRUE(dropped);
  // One reply in flight at a time: the requests behind an unread reply were never handled.
  EXPECT_LT(calls.load(), 100);

  // Others are served meanwhile and after.
  Client other(srv.port(), kPos);
  ASSERT_TRUE(other.send(kGet));
  EXPECT_EQ(other.read().body.size(), 1u << 20);
}

// Reads what the server sends until it ends the connection; false when it has
// not ended within wait.
bool readsToTheEnd(Client& c, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  char buf[65536];
  while (Clock::now() < end) {
    if (pollSocket(c.fd(), POLLIN, 100) <= 0) continue;
    ssize_t n = recvSome(c.fd(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

TEST(Admission, AReplyStalledAtAReaderThatDoesNotTakeItMayGoForANewcomer) {
  std::atomic<int> big{0};
  HttpServer::Options opts;
  opts.maxConnections = 2;
  opts.stalledWrite = 200ms;
  opts.writeTimeout = 120s;  // far beyond the test: only a newcomer can end a stalled reply
  Served srv(
      [&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
        if (req->path != "/big") return reply(textReply("ok\n"));
        big++;
        // More than the socket buffers on both sides hold.
        reply(textReply(std::string(32u << 20, 'r')));
      },
      opts);
  const std::string getBig = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";

  // A reader that never takes its reply, and an idle connection.
  Client stalled(srv.port(), kDevice);
  ASSERT_TRUE(stalled.send(getBig));
  ASSERT_TRUE(retryFor([&] { return big.load() == 1; }));
  Client idle(srv.port(), kPos);
  ASSERT_TRUE(served(idle));
  std::this_thread::sleep_for(400ms);  // the reply has been under way for longer than stalledWrite

  // An idle connection goes first, even one younger than the stalled reply.
  Client first(srv.port(), kPos);
  EXPECT_TRUE(served(first));
  EXPECT_TRUE(idle.closedByPeer());

  // The newcomer's connection stalls too; now only stalled replies are left,
  // and the older one makes room (the newcomer retries while both are younger
  // than stalledWrite).
  ASSERT_TRUE(first.send(getBig));
  ASSERT_TRUE(retryFor([&] { return big.load() == 2; }));
  EXPECT_TRUE(retryFor([&] {
    Client late(srv.port(), kPos);
    return served(late);
  }));
  EXPECT_TRUE(readsToTheEnd(stalled, 30s));
}

TEST(Admission, IdleConnectionsCloseAfterTheIdleDeadline) {
  HttpServer::Options opts;
  opts.idleTimeout = 300ms;
  opts.headerTimeout = 60s;  // far beyond the client's 20 s read limit
  Served srv(okHandler(), opts);

  Client fresh(srv.port(), kDevice);
  EXPECT_TRUE(fresh.closedByPeer());

  Client kept(srv.port(), kDevice);
  ASSERT_TRUE(served(kept));
  EXPECT_TRUE(kept.closedByPeer());

  // A request that has begun has the header deadline, not the idle one.
  Client started(srv.port(), kDevice);
  ASSERT_TRUE(started.send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(started.send("Host: a\r\n\r\n"));
  EXPECT_EQ(started.read().body, "ok\n");
}

}  // namespace
}  // namespace zd
