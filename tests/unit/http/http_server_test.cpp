// The HTTP server over real loopback sockets: framing, keep-alive, replies from
// other threads, slow and idle clients, bodies and their deadline, malformed
// input, the header-stage precheck and stopping. Admission under the caps and
// the memory bounds are in admission_test.cpp.
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.h"
#include "support/net.h"
#include "support/sock.h"
#include "support/sys.h"

namespace zd {
namespace {

using namespace zd::testing;

// "Mon, 02 Jan 2006 15:04:05 GMT"
bool isHttpDate(const std::string& s) {
  // Each day name is three letters and a space, so a real name starts at an offset that is a
  // multiple of 4. For example, "Tue" is found at 4, while a slice that spans two names, such as
  // "n T", is found at 2 and is rejected by the % 4 check below.
  static const std::string days = "Mon Tue Wed Thu Fri Sat Sun";
  static const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  // A '0' in the shape must be a digit. The 'w' and 'm' places are free in the loop and are
  // checked afterwards against the name lists. Every other character, such as the comma, spaces,
  // colons and "GMT", must match exactly.
  const std::string shape = "www, 00 mmm 0000 00:00:00 GMT";
  // Checking the length first keeps s[i] and shape[i] in range for the whole loop.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == '0') {
      // The cast to unsigned char is needed because std::isdigit is undefined for negative char
      // values.
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    } else if (shape[i] != 'w' && shape[i] != 'm' && s[i] != shape[i]) {
      return false;
    }
  }
  // In the shape, the day name sits at offsets 0 to 2 and the month name at offsets 8 to 10.
  size_t d = days.find(s.substr(0, 3)), m = months.find(s.substr(8, 3));
  return d != std::string::npos && d % 4 == 0 && m != std::string::npos && m % 4 == 0;
}

// The handler's headers go out in the order it gave. The server adds Date and Content-Length and
// sends neither Server nor Connection on a kept-alive HTTP/1.1 exchange. Request headers keep
// their arrival order and case, and lookups ignore case.
TEST(HttpServer, RoundTripKeepsHeaderOrderAndConnection) {
  Recorder rec;
  Served srv([&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    rec.add(*req);
    HttpResponse r;
    r.headers = {{"X-Zulu", "z"}, {"Content-Type", "text/plain"}, {"X-Alpha", "a"}};
    r.body = "hello " + req->method + "\n";
    reply(std::move(r));
  });

  Client c(srv.port());
  ASSERT_TRUE(c.connected());
  // The path holds both %20 and %2F escapes, the query holds an escaped value, and X-One comes
  // twice, so decoding, order and first-value lookup can all be checked from one request.
  ASSERT_TRUE(c.send("GET /a%20b/c%2Fd?x=1&y=%20z HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "X-One: 1\r\nx-two: 2\r\nX-One: 3\r\n\r\n"));
  Response r1 = c.read();
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r1.body, "hello GET\n");
  std::vector<std::string> names = r1.names();
  // Five names are expected: the handler's three, in its order, plus Date and Content-Length,
  // which the checks below confirm are present.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "X-Zulu");
  EXPECT_EQ(names[1], "Content-Type");
  EXPECT_EQ(names[2], "X-Alpha");
  EXPECT_TRUE(isHttpDate(r1.header("Date"))) << r1.header("Date");
  // "hello GET\n" is 10 bytes, so the length is computed from the body the handler set.
  EXPECT_EQ(r1.header("Content-Length"), "10");
  EXPECT_FALSE(r1.has("Server"));
  EXPECT_FALSE(r1.has("Connection"));

  // The same connection carries a second request, with a body.
  ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nabcd"));
  Response r2 = c.read();
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.body, "hello POST\n");

  // Connection: close is honoured and echoed.
  ASSERT_TRUE(c.send("GET /last HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  Response r3 = c.read();
  ASSERT_TRUE(r3.ok);
  EXPECT_EQ(r3.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  auto reqs = rec.all();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The target is kept raw. The path is fully decoded, %2F included. The query stays undecoded, so
  // "%20z" remains as sent.
  EXPECT_EQ(reqs[0].target, "/a%20b/c%2Fd?x=1&y=%20z");
  EXPECT_EQ(reqs[0].path, "/a b/c/d");
  EXPECT_EQ(reqs[0].rawQuery, "x=1&y=%20z");
  ASSERT_EQ(reqs[0].headers.size(), 4u);
  EXPECT_EQ(reqs[0].headers[0], (std::pair<std::string, std::string>{"Host", "127.0.0.1"}));
  EXPECT_EQ(reqs[0].headers[1], (std::pair<std::string, std::string>{"X-One", "1"}));
  EXPECT_EQ(reqs[0].headers[2], (std::pair<std::string, std::string>{"x-two", "2"}));
  EXPECT_EQ(reqs[0].headers[3], (std::pair<std::string, std::string>{"X-One", "3"}));
  // A case-insensitive lookup returns the first of duplicate headers, "1" rather than "3".
  EXPECT_EQ(reqs[0].header("x-one"), "1");
  EXPECT_EQ(reqs[0].header("X-TWO"), "2");
  EXPECT_TRUE(reqs[0].hasHeader("HOST"));
  EXPECT_FALSE(reqs[0].hasHeader("X-Three"));
  // An absent header reads as the empty string; hasHeader is what tells absence apart from an
  // empty value.
  EXPECT_EQ(reqs[0].header("X-Three"), "");
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/p");
  EXPECT_EQ(reqs[1].rawQuery, "");
  EXPECT_EQ(reqs[1].body, "abcd");
  EXPECT_FALSE(reqs[1].bodyTruncated);
}

TEST(HttpServer, TargetForms) {
  struct Case {
    std::string target, path, query;
  };
  // The path is the part before the first '?', and the query is everything after it, later '?'
  // included. A trailing '?' gives an empty query. An escape that is malformed or cut short leaves
  // the path raw, and an absolute-form target is reduced to its path and query.
  const std::vector<Case> cases = {
      {"/", "/", ""},
      {"/x?", "/x", ""},
      {"/%zz/a?q", "/%zz/a", "q"},  // a malformed escape keeps the raw path
      {"/a%2", "/a%2", ""},
      {"/caf%C3%A9?k=%26", "/caf\xC3\xA9", "k=%26"},
      {"/lokaal/status?x=1?y=2", "/lokaal/status", "x=1?y=2"},
      {"http://127.0.0.1:9180/abs/p?z=1", "/abs/p", "z=1"},
  };
  Recorder rec;
  Served srv([&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    rec.add(*req);
    reply(textReply("ok\n"));
  });
  Client c(srv.port());
  // All cases share one kept-alive connection. Each reply is read before the next request is sent,
  // so the recorded order matches the case order.
  for (const Case& tc : cases) {
    ASSERT_TRUE(c.send("GET " + tc.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(c.read().ok) << tc.target;
  }
  auto reqs = rec.all();
  ASSERT_EQ(reqs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reqs[i].target, cases[i].target);
    EXPECT_EQ(reqs[i].path, cases[i].path) << cases[i].target;
    EXPECT_EQ(reqs[i].rawQuery, cases[i].query) << cases[i].target;
  }
}

// A HEAD reply announces the GET body's length, 12 bytes for "twelve bytes", but sends no body. A
// 204 drops the handler's body and sends no length framing at all.
TEST(HttpServer, HeadAndNoContentCarryNoBody) {
  Served srv([&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    if (req->path == "/204") {
      HttpResponse r;
      r.status = 204;
      r.headers = {{"X-Kind", "empty"}};
      r.body = "dropped";  // a 204 has no body, whatever the handler says
      reply(std::move(r));
      return;
    }
    reply(textReply("twelve bytes"));
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // noBody stops the client from waiting for the Content-Length bytes that a HEAD reply never
  // carries.
  Response h = c.read(/*noBody=*/true);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "12");
  // No bytes may arrive within 200 ms. Stray body bytes here would corrupt the next response on
  // the connection.
  EXPECT_TRUE(c.quiet(200ms));  // no body bytes follow the header

  ASSERT_TRUE(c.send("GET /204 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Response n = c.read();
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_EQ(n.header("X-Kind"), "empty");
  EXPECT_FALSE(n.has("Content-Length"));
  EXPECT_FALSE(n.has("Transfer-Encoding"));
  EXPECT_TRUE(n.has("Date"));

  // Both left the connection in step: the next response parses cleanly.
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  Response g = c.read();
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(g.body, "twelve bytes");
}

// HTTP/1.0 closes after each reply by default. "Connection: keep-alive" is echoed back and keeps
// the connection open for another request.
TEST(HttpServer, Http10ClosesUnlessKeptAlive) {
  Served srv([](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(textReply("x\n")); });
  {
    Client c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    Response r = c.read();
    ASSERT_TRUE(r.ok);
    // The status line repeats the request's version, 1.0 here, rather than the server's 1.1.
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "x\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Response r = c.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(c.read().ok);
  }
}

// Both requests go out in a single send, and the replies must come back in request order.
TEST(HttpServer, PipelinedRequestsAnsweredInOrder) {
  Served srv([](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    reply(textReply(req->path));
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(c.read().body, "/one");
  EXPECT_EQ(c.read().body, "/two");
}

// Response headers are checked as follows. CR and LF in a value are replaced, so a value cannot
// add a header. A name with a space is dropped, and Content-Length is recomputed from the body.
// Connection: close from the handler is kept and does end the connection.
TEST(HttpServer, HandlerHeadersAreSanitised) {
  Served srv([](std::shared_ptr<const HttpRequest>, HttpReply reply) {
    HttpResponse r;
    r.headers = {{"X-Evil", "a\r\nSet-Cookie: b"},
                 {"Bad Name", "dropped"},
                 {"Content-Length", "999"},
                 {"Connection", "close"}};
    r.body = "abc";
    reply(std::move(r));
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  Response r = c.read();
  ASSERT_TRUE(r.ok);
  // Each of the two bytes CR and LF becomes one space, which is why there are two spaces before
  // "Set-Cookie" and the value stays on one header line.
  EXPECT_EQ(r.header("X-Evil"), "a  Set-Cookie: b");
  EXPECT_FALSE(r.has("Set-Cookie"));
  EXPECT_FALSE(r.has("Bad Name"));
  // The handler claimed 999 bytes, but the body "abc" is 3, and the real length wins.
  EXPECT_EQ(r.header("Content-Length"), "3");
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(r.header("Connection"), "close");  // the handler may end the connection
  EXPECT_TRUE(c.closedByPeer());
}

// set replaces every entry whose name matches without regard to case, and keeps the place of the
// first one. plainError adds a newline to its text and two fixed headers.
TEST(HttpServer, ResponseHelpers) {
  HttpResponse r;
  r.set("Vary", "Origin");
  r.set("X-A", "1");
  r.headers.emplace_back("x-a", "2");
  // Before this call the headers are Vary, X-A: 1 and x-a: 2. Afterwards they are Vary and X-A: 3,
  // in the first X-A's place with the name as passed.
  r.set("X-A", "3");  // replaces every earlier value, keeps the first place
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].first, "Vary");
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-A", "3"}));
  EXPECT_EQ(r.get("x-a"), "3");
  EXPECT_EQ(r.get("Missing"), "");

  HttpResponse e = plainError(403, "Niet toegestaan");
  EXPECT_EQ(e.status, 403);
  EXPECT_EQ(e.body, "Niet toegestaan\n");
  ASSERT_EQ(e.headers.size(), 2u);
  EXPECT_EQ(e.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(e.headers[1], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
}

// An unlisted status with three digits gets a generic reason phrase, while a status such as 42 is
// answered as 500.
TEST(HttpServer, UnknownStatusGetsAReasonAndInvalidBecomes500) {
  Served srv([](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    HttpResponse r;
    r.status = req->path == "/799" ? 799 : 42;
    reply(std::move(r));
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send("GET /799 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(c.read().statusLine, "HTTP/1.1 799 status code 799");
  ASSERT_TRUE(c.send("GET /42 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(c.read().status, 500);
}

// The handler runs on the server's thread and gives its reply to another thread. Other connections
// are served while that reply is outstanding, and the slow connection stays usable afterwards.
TEST(HttpServer, ReplyFromAnotherThreadWhileOthersAreServed) {
  // The test waits until the slow request is inside the handler before the fast clients connect.
  // Without this wait, the fast replies would not prove that the two run at the same time.
  std::promise<void> slowArrived;
  std::promise<void> release;
  // A shared_future can be copied into the off-loop task, so that task can wait for the release
  // without owning the promise.
  std::shared_future<void> released = release.get_future().share();
  // Both thread ids are atomics because the server's threads write them and the test thread reads
  // them.
  std::atomic<std::thread::id> ioThread{};
  std::atomic<std::thread::id> replyThread{};
  Served srv([&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    ioThread = std::this_thread::get_id();
    if (req->path == "/slow") {
      slowArrived.set_value();
      // reply is captured by value, so the copy outlives the handler's return and can still answer
      // later.
      runOffLoop([reply, released, &replyThread] {
        released.wait();
        replyThread = std::this_thread::get_id();
        reply(textReply("late\n"));
      });
      return;
    }
    reply(textReply("fast\n"));
  });

  Client slow(srv.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  slowArrived.get_future().wait();

  // While the slow reply is outstanding, other connections are answered.
  for (int i = 0; i < 3; ++i) {
    Client fast(srv.port());
    ASSERT_TRUE(fast.send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n"));
    Response r = fast.read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "fast\n");
  }
  // With a wait of 0 ms, this checks that nothing has reached the slow connection while the fast
  // ones were answered.
  EXPECT_TRUE(slow.quiet(0ms));

  release.set_value();
  Response r = slow.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "late\n");
  // The reply came from a different thread than the one that ran the handler.
  EXPECT_NE(replyThread.load(), ioThread.load());
  // The connection goes on after a late reply.
  ASSERT_TRUE(slow.send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(slow.read().body, "fast\n");
}

// 32 threads each send 5 requests on their own kept-alive connection. Every reply is delayed off
// the loop, so replies finish out of order across connections. Any reply sent to the wrong
// connection shows up as a shortfall from 160.
TEST(HttpServer, ManyConcurrentOffLoopReplies) {
  Served srv([](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    runOffLoop([req, reply] {
      // The delay is the body length modulo 7. For example, "3-4" is 3 bytes and waits 3 ms, and
      // "10-4" is 4 bytes and waits 4 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(req->body.size() % 7));
      reply(textReply("echo:" + req->body));
    });
  });
  constexpr int kClients = 32;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c(srv.port());
      for (int j = 0; j < 5; ++j) {
        std::string body = std::to_string(i) + "-" + std::to_string(j);
        c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
        if (c.read().body == "echo:" + body) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * 5);
}

// Throwing before replying, or never replying, yields a 500. A second reply and a throw after
// replying are both ignored, and the connection stays usable through all five requests.
TEST(HttpServer, HandlerFailuresAnswer500) {
  std::atomic<int> calls{0};
  Served srv([&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    calls++;
    if (req->path == "/throw") throw std::runtime_error("boom");
    if (req->path == "/drop") return;  // the reply is never called
    if (req->path == "/twice") {
      reply(textReply("first\n"));
      reply(textReply("second\n"));
      return;
    }
    if (req->path == "/throw-after-reply") {
      reply(textReply("done\n"));
      throw 7;
    }
    reply(textReply("fine\n"));
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  Response r = c.read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(c.send("GET /drop HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The handler returned without replying, and once its copy of the reply was gone the server
  // answered 500 itself.
  EXPECT_EQ(c.read().status, 500);
  ASSERT_TRUE(c.send("GET /twice HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(c.read().body, "first\n");
  ASSERT_TRUE(c.send("GET /throw-after-reply HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(c.read().body, "done\n");
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
  // If the second reply from /twice or an extra 500 had been queued, this read would return it
  // instead of "fine".
  EXPECT_EQ(c.read().body, "fine\n");  // nothing extra was queued on the connection
  // All five requests reached the handler; none was answered before or instead of it.
  EXPECT_EQ(calls.load(), 5);
}

// Sends the bytes of a request one per second to many connections.
class Trickler {
 public:
  // The constructor opens count connections and stamps each one's connect time. A background
  // thread then sends the same request one byte at a time to every client, pausing up to a second
  // after each byte. The request is 60 bytes, so it would take about a minute to complete.
  Trickler(int port, int count) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<Client>(port));
      // The start is taken at connect time, so close times are measured from the connection and
      // not from the first byte.
      started_.push_back(Clock::now());
    }
    thread_ = std::thread([this] {
      const std::string req = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: aaaaaaaaaaaa\r\n\r\n";
      for (size_t i = 0; i < req.size() && !done_; ++i) {
        // Send results are ignored. After the server closes one client, sends to it fail, and the
        // loop keeps feeding the others.
        for (auto& c : clients_) zd::sendNoSignal(c->fd(), &req[i], 1);
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate on done_ lets the destructor's notify end the pause at once instead of
        // after a full second.
        cv_.wait_for(lock, 1s, [this] { return done_.load(); });
      }
    });
  }
  // The thread is joined in the destructor body, before the members are destroyed, so it never
  // touches a destroyed Client.
  ~Trickler() {
    done_ = true;
    cv_.notify_all();
    thread_.join();
  }
  std::vector<std::unique_ptr<Client>>& clients() { return clients_; }
  Clock::time_point started(size_t i) const { return started_[i]; }

 private:
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Clock::time_point> started_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// Waits for every client to be closed by the server; returns when each closed.
std::vector<Clock::time_point> waitAllClosed(std::vector<std::unique_ptr<Client>>& clients,
                                             std::chrono::seconds limit) {
  // Still-open clients are polled in rounds of 100 ms. Each one that reads end-of-stream or a hard
  // error is stamped with the round's time.
  std::vector<Clock::time_point> closedAt(clients.size());
  std::vector<bool> closed(clients.size(), false);
  size_t left = clients.size();
  auto deadline = Clock::now() + limit;
  while (left > 0 && Clock::now() < deadline) {
    std::vector<PollFd> fds;
    std::vector<size_t> idx;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (closed[i]) continue;
      fds.push_back({clients[i]->fd(), POLLIN, 0});
      idx.push_back(i);
    }
    // A timeout or a poll error starts another round, until every client is closed or the limit
    // passes.
    if (pollSockets(fds.data(), fds.size(), 100) <= 0) continue;
    auto now = Clock::now();
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char tmp[256];
      // A read without waiting drains any bytes that came in. Data (n > 0) does not count as a
      // close.
      ssize_t n = recvSome(fds[k].fd, tmp, sizeof tmp, /*wait=*/false);
      // EAGAIN or EWOULDBLOCK after readiness means no data is there yet, not that the connection
      // ended.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed[idx[k]] = true;
        closedAt[idx[k]] = now;
        left--;
      }
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    // time_point::max marks a client that was never closed, so callers can tell it apart from a
    // real close time.
    if (!closed[i]) closedAt[i] = Clock::time_point::max();
  }
  return closedAt;
}

// With 100 clients trickling their headers, another client is still answered at once. Every slow
// client is dropped no sooner than the 3 s header deadline after its connect, and none reaches the
// handler.
TEST(HttpServer, SlowClientsDoNotDelayOthersAndAreDropped) {
  HttpServer::Options opts;
  opts.headerTimeout = 3s;
  std::atomic<int> calls{0};
  Served srv(
      [&](std::shared_ptr<const HttpRequest>, HttpReply reply) {
        calls++;
        reply(textReply("ok\n"));
      },
      opts);

  Trickler slow(srv.port(), 100);
  Client other(srv.port());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  Response r = other.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ok\n");
  // The answer came while every slow client was still connected.
  for (auto& c : slow.clients()) EXPECT_TRUE(c->quiet(0ms));

  auto closedAt = waitAllClosed(slow.clients(), 30s);
  for (size_t i = 0; i < closedAt.size(); ++i) {
    ASSERT_NE(closedAt[i], Clock::time_point::max()) << "slow client " << i << " was never dropped";
    // The check allows 50 ms of timing slack below the 3 s deadline.
    EXPECT_GE(closedAt[i] - slow.started(i), 3s - 50ms);
  }
  EXPECT_EQ(calls.load(), 1);  // no slow request ever reached the handler
  // The idle kept-alive connection was dropped too, by the same deadline.
  EXPECT_TRUE(other.closedByPeer());
}

// The trickled request would need about 60 s, so only the default header deadline can end it: no
// sooner than 10 s, and well before 20 s.
TEST(HttpServer, DefaultHeaderTimeoutIsTenSeconds) {
  Served srv([](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(textReply("ok\n")); });
  Trickler slow(srv.port(), 1);
  auto closedAt = waitAllClosed(slow.clients(), 25s);
  ASSERT_NE(closedAt[0], Clock::time_point::max());
  auto took = closedAt[0] - slow.started(0);
  EXPECT_GE(took, 10s - 50ms);
  EXPECT_LT(took, 20s);
}

// The request sent at 300 ms is answered. The close is then measured from that send, and being at
// least 1 s later shows that an idle kept-alive connection gets a fresh header deadline after each
// request.
TEST(HttpServer, IdleKeptAliveConnectionDroppedAfterHeaderTimeout) {
  HttpServer::Options opts;
  opts.headerTimeout = 1s;
  Served srv([](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(textReply("ok\n")); },
             opts);
  Client c(srv.port());
  // A request sent well inside the deadline is answered.
  std::this_thread::sleep_for(300ms);
  auto sent = Clock::now();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c.read().ok);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_GE(Clock::now() - sent, 1s - 50ms);
}

// With maxBody at 10, bodies framed by Content-Length and by chunks are both taken whole up to
// that size. This includes chunk extensions, trailers, and a body split across two sends.
TEST(HttpServer, BodiesByLengthAndChunked) {
  Recorder rec;
  HttpServer::Options opts;
  opts.maxBody = 10;
  Served srv(
      [&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
        rec.add(*req);
        reply(textReply("got " + std::to_string(req->body.size()) + "\n"));
      },
      opts);

  Client c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(c.read().body, "got 5\n");
  // The chunk sizes are 3 and 4, so the body is "abcdefg", 7 bytes. The ";ext=1" extension and the
  // X-Trailer line are consumed and do not show up in the body.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n"));
  EXPECT_EQ(c.read().body, "got 7\n");
  // Exactly maxBody bytes is no truncation, in either framing.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"));
  Response exact = c.read();
  EXPECT_EQ(exact.body, "got 10\n");
  // A body of exactly maxBody keeps the connection, so no Connection header is sent.
  EXPECT_FALSE(exact.has("Connection"));
  // The chunk size "a" is hexadecimal for 10.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "a\r\n0123456789\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read().body, "got 10\n");
  // The body arrives in pieces.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nab"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("cdef"));
  EXPECT_EQ(c.read().body, "got 6\n");

  auto reqs = rec.all();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[1].body, "abcdefg");
  EXPECT_EQ(reqs[2].body, "0123456789");
  EXPECT_EQ(reqs[3].body, "0123456789");
  EXPECT_EQ(reqs[4].body, "abcdef");
  for (const auto& r : reqs) EXPECT_FALSE(r.bodyTruncated);
}

// A body over maxBody reaches the handler cut to its first 10 bytes with bodyTruncated set, and
// the reply closes the connection. The server does not wait for bytes that were announced but
// never sent.
TEST(HttpServer, OversizedBodyIsCutAndConnectionClosed) {
  struct Case {
    std::string name, request;
  };
  const std::string big(5000, 'x');
  const std::vector<Case> cases = {
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + big},
      {"length, rest never sent", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + big},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "6\r\nABCDEF\r\n6\r\nGHIJKL\r\n0\r\n\r\n"},
      {"chunked, last chunk never sent", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         "6\r\nABCDEF\r\n6\r\nGHIJKL\r\n"},
  };
  Recorder rec;
  HttpServer::Options opts;
  opts.maxBody = 10;
  Served srv(
      [&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
        rec.add(*req);
        reply(textReply(req->bodyTruncated ? "cut\n" : "whole\n"));
      },
      opts);
  // Each case gets a fresh connection, because every one of them ends with a close.
  for (const Case& tc : cases) {
    Client c(srv.port());
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    Response r = c.read();
    ASSERT_TRUE(r.ok) << tc.name;
    EXPECT_EQ(r.body, "cut\n") << tc.name;
    EXPECT_EQ(r.header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.closedByPeer()) << tc.name;
  }
  auto reqs = rec.all();
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].body, std::string(10, 'x'));
  EXPECT_EQ(reqs[1].body, std::string(10, 'x'));
  // The two 6-byte chunks total 12 bytes, so the body is cut after the tenth byte, 'J'.
  EXPECT_EQ(reqs[2].body, "ABCDEFGHIJ");
  EXPECT_EQ(reqs[3].body, "ABCDEFGHIJ");
  for (const auto& r : reqs) EXPECT_TRUE(r.bodyTruncated);
}

// The interim "100 Continue" reply is read as a response of its own. Only after it does the client
// send the 3 body bytes.
TEST(HttpServer, ExpectContinue) {
  Served srv([](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
    reply(textReply("body=" + req->body));
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  Response cont = c.read();
  ASSERT_TRUE(cont.ok);
  EXPECT_EQ(cont.statusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(c.send("xyz"));
  EXPECT_EQ(c.read().body, "body=xyz");
}

TEST(HttpServer, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request;
    int status;
  };
  // Each case is sent on a fresh connection and must be refused with 400 or 501, followed by a
  // close. None of them reaches the handler, and the server keeps serving afterwards. The two
  // std::string cases pass an explicit length because their bytes contain a zero, which would
  // otherwise end the literal early.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", 400},
      {"GET / FTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n", 400},
      {"GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), 400},
      // Codings other than plain chunked are not supported (and would desynchronise framing).
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  std::atomic<int> calls{0};
  Served srv([&](std::shared_ptr<const HttpRequest>, HttpReply reply) {
    calls++;
    reply(textReply("ok\n"));
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    Client c(srv.port());
    ASSERT_TRUE(c.send(cases[i].request)) << i;
    Response r = c.read();
    ASSERT_TRUE(r.ok) << "case " << i;
    EXPECT_EQ(r.status, cases[i].status) << "case " << i;
    // Only the 400 cases check the exact status line and body. The 501 cases check the status, the
    // content type and the close.
    if (cases[i].status == 400) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << "case " << i;
      EXPECT_EQ(r.body, "400 Bad Request\n") << "case " << i;
    }
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << "case " << i;
    EXPECT_EQ(r.header("Connection"), "close") << "case " << i;
    EXPECT_TRUE(c.closedByPeer()) << "case " << i;
  }
  EXPECT_EQ(calls.load(), 0);

  // The server goes on serving.
  Client c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(c.read().body, "ok\n");
}

// A 2 MiB header gets a 431. The request is sent from a second thread while this thread reads the
// answer, so the test does not block on full socket buffers if the server answers before taking
// every byte.
TEST(HttpServer, HugeHeaderGets431) {
  Served srv([](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(textReply("ok\n")); });
  Client c(srv.port());
  // 2u << 20 is 2 MiB, far beyond the default header limit.
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2u << 20, 'b') + "\r\n\r\n";
  std::thread writer([&] { c.send(req); });
  Response r = c.read();
  writer.join();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large\n");
}

// The body deadline of 1 s is separate from the header deadline of 5 s. Steady progress does not
// extend it. Once the body is in, the handler's reply may take longer than either deadline.
TEST(HttpServer, SlowBodyIsDroppedAfterBodyTimeout) {
  HttpServer::Options opts;
  opts.headerTimeout = 5s;
  opts.bodyTimeout = 1s;
  std::atomic<int> calls{0};
  Served srv(
      [&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
        calls++;
        if (req->path == "/late") {
          // The reply itself may take longer than either deadline.
          runOffLoop([reply] {
            std::this_thread::sleep_for(1500ms);
            reply(textReply("late\n"));
          });
          return;
        }
        reply(textReply("got " + req->body + "\n"));
      },
      opts);

  struct Case {
    std::string name, head;
  };
  // Both announce 100 body bytes ("64" is hexadecimal for 100). At one byte per 100 ms that would
  // take 10 s, far past the 1 s body deadline.
  const std::vector<Case> cases = {
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n"},
  };
  for (const Case& tc : cases) {
    Client c(srv.port());
    ASSERT_TRUE(c.send(tc.head)) << tc.name;
    auto sentHead = Clock::now();
    // One body byte every 100 ms: steady progress, but never done in time.
    bool dropped = false;
    // The loop runs at most 60 rounds of 100 ms. It stops as soon as anything arrives, which
    // should be the close that the deadline brings.
    for (int i = 0; i < 60 && !dropped; ++i) {
      if (!c.quiet(100ms)) {
        dropped = c.closedByPeer();
        break;
      }
      c.send("x");
    }
    EXPECT_TRUE(dropped) << tc.name;
    // The drop comes no sooner than the body deadline after the header was sent, less 50 ms of
    // slack.
    EXPECT_GE(Clock::now() - sentHead, 1s - 50ms) << tc.name;
  }
  EXPECT_EQ(calls.load(), 0);

  // A body in time is taken, and a reply may take as long as the handler needs.
  Client c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send("cd"));
  EXPECT_EQ(c.read().body, "got abcd\n");
  // The handler replies from another thread after 1500 ms, longer than the 1 s body deadline, and
  // the reply still arrives.
  ASSERT_TRUE(c.send("POST /late HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nz"));
  Response late = c.read();
  ASSERT_TRUE(late.ok);
  EXPECT_EQ(late.body, "late\n");
}

// The precheck runs on the header lines alone, before any body is read. A refusal of a request
// that announces a body closes the connection, and no 100 Continue is sent first. A refusal
// without a body keeps the connection open.
TEST(HttpServer, PrecheckAnswersFromTheHeaderLines) {
  HttpServer::Options opts;
  std::vector<std::string> seenBodies;
  std::mutex mu;
  opts.precheck = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
    {
      std::lock_guard<std::mutex> lock(mu);
      seenBodies.push_back(r.body);
    }
    // The path is compared in decoded form: the target "/ok%20path" arrives here as "/ok path".
    if (r.header("Origin") == "https://evil.example" || r.path != "/ok path") {
      return plainError(403, "Niet toegestaan");
    }
    return std::nullopt;
  };
  Recorder rec;
  Served srv(
      [&](std::shared_ptr<const HttpRequest> req, HttpReply reply) {
        rec.add(*req);
        reply(textReply("handled " + req->body + "\n"));
      },
      opts);

  // A refusal of a request with a large body comes without the body being sent,
  // and ends the connection (the body is never read).
  for (std::string extra : {std::string(), std::string("Expect: 100-continue\r\n")}) {
    Client c(srv.port());
    // 50,000,000 body bytes are announced but none is sent, so the 403 must come from the header
    // lines alone.
    ASSERT_TRUE(c.send("POST /ok%20path HTTP/1.1\r\nHost: a\r\nOrigin: https://evil.example\r\n" + extra +
                       "Content-Length: 50000000\r\n\r\n"));
    Response r = c.read();
    ASSERT_TRUE(r.ok) << extra;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden") << extra;  // no "100 Continue" first
    EXPECT_EQ(r.body, "Niet toegestaan\n");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }

  Client c(srv.port());
  // A refusal without a body keeps the connection, exactly like a handler's reply.
  ASSERT_TRUE(c.send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n"));
  Response refused = c.read();
  EXPECT_EQ(refused.status, 403);
  EXPECT_FALSE(refused.has("Connection"));
  // A request that passes reaches the handler with its body.
  ASSERT_TRUE(c.send("POST /ok%20path?q=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(c.read().body, "handled hello\n");

  ASSERT_EQ(rec.count(), 1u);
  EXPECT_EQ(rec.all()[0].rawQuery, "q=1");
  std::lock_guard<std::mutex> lock(mu);
  // Four requests reached the precheck: the two refused POSTs, GET /other and the POST that
  // passed. Only the last one reached the handler.
  ASSERT_EQ(seenBodies.size(), 4u);
  for (const auto& b : seenBodies) EXPECT_EQ(b, "");  // the precheck never sees a body
}

// The server's end of an accepted connection must be kept from child processes. That end is found
// by scanning descriptor numbers for the socket whose peer is the client's own address, and
// exactly one must match.
TEST(HttpServer, AcceptedConnectionsAreNotInherited) {
  Served srv([](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(textReply("ok\n")); });
  Client c(srv.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c.read().ok);  // the server has accepted by now
  sockaddr_storage mineAddr{};
  ASSERT_TRUE(localAddress(c.fd(), mineAddr));
  // The address and port are compared exactly as stored, in network byte order, so no conversion
  // is needed.
  const auto& mine = reinterpret_cast<const sockaddr_in&>(mineAddr);
  // Server and client share this process: find the server's end by its peer
  // address. Descriptors are small numbers; Windows' socket handles are small
  // multiples of 4.
  int found = 0;
  for (int fd = 0; fd < 16384; ++fd) {
    sockaddr_storage peerAddr{};
    // The client's own descriptor is skipped, and so is any number that is not a connected socket.
    if (fd == c.fd() || !peerAddress(fd, peerAddr)) continue;
    const auto& peer = reinterpret_cast<const sockaddr_in&>(peerAddr);
    if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port ||
        peer.sin_addr.s_addr != mine.sin_addr.s_addr) {
      continue;
    }
    found++;
    EXPECT_TRUE(keptFromChildren(fd));
  }
  EXPECT_EQ(found, 1);
}

// stop returns an empty text while one connection is idle and another waits for a reply. A reply
// given after the stop is ignored.
TEST(HttpServer, StopEndsRun) {
  std::promise<HttpReply> held;
  Served srv([&](std::shared_ptr<const HttpRequest>, HttpReply reply) { held.set_value(reply); });
  Client idle(srv.port());
  Client waiting(srv.port());
  ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // This blocks until the handler holds the request, so the stop happens with a reply outstanding.
  HttpReply late = held.get_future().get();
  EXPECT_EQ(srv.stop(), "");
  late(textReply("after stop\n"));  // reaches a stopped server: ignored
}

// A reply kept past the server's destruction can still be called, and its last copy can be
// dropped, without touching the server.
TEST(HttpServer, ReplyAfterServerIsGoneIsIgnored) {
  HttpReply late;
  {
    std::promise<HttpReply> held;
    Served srv([&](std::shared_ptr<const HttpRequest>, HttpReply reply) { held.set_value(reply); });
    Client c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    late = held.get_future().get();
  }
  late(textReply("nobody listens\n"));
  late = nullptr;  // dropping the last copy must not touch the server either
}

// Port 0 lets the system pick a free port. A stop before run makes run return an empty text at
// once.
TEST(HttpServer, StopBeforeRunMakesRunReturnAtOnce) {
  std::string err;
  int fd = listenTcp("127.0.0.1:0", &err);
  ASSERT_GE(fd, 0) << err;
  HttpServer s(fd, [](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(HttpResponse{}); },
               {});
  s.stop();
  EXPECT_EQ(s.run(), "");
}

// When accept fails, run ends with a text that is not empty. The same happens for a socket that is
// not listening and for a descriptor of -1.
TEST(HttpServer, AcceptFailureEndsRunWithItsText) {
  // A socket that is not listening cannot accept.
  int fd = zd::openSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  HttpServer s(fd, [](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(HttpResponse{}); },
               {});
  std::string text = s.run();
  EXPECT_NE(text, "");

  HttpServer none(-1, [](std::shared_ptr<const HttpRequest>, HttpReply reply) { reply(HttpResponse{}); },
                  {});
  EXPECT_NE(none.run(), "");
}

}  // namespace
}  // namespace zd
