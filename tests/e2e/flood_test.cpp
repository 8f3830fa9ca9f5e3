// Connection-holding clients against the real program: a flood of slow request
// bodies on both servers under a low descriptor limit must stop neither the
// printing of backoffice jobs nor the control page, and refusals that the
// header lines decide come without the body being sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "lokaal.h"
#include "support/fd_limit.h"
#include "support/net.h"
#include "support/text.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 't');

// Connections that send their header lines at once and then one body byte per
// second, as a device that holds connections would. Bounded in count and time:
// it stops after `limit` or when the bridge has closed every connection.
class SlowBodyFlood {
 public:
  SlowBodyFlood(const std::string& hostport, const std::string& head, int count, std::chrono::seconds limit) {
    std::string host, port;
    splitHostPort(hostport, host, port);
    for (int i = 0; i < count; ++i) {
      Conn& c = conns_.emplace_back();
      c.fd = connectTcp(host, port, 5s, nullptr);
      c.sent = Clock::now();
      if (c.fd >= 0 && !writeAll(c.fd, head, Clock::now() + 1s).empty()) markClosed(c);
      if (c.fd < 0) c.closedAt = c.sent;
    }
    thread_ = std::thread([this, limit] { run(limit); });
  }
  ~SlowBodyFlood() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Connections the bridge still held at t.
  int heldAt(Clock::time_point t) const {
    int n = 0;
    for (const Conn& c : conns_) n += c.sent <= t && c.closedAt.load() > t;
    return n;
  }

  struct Outcome {
    int refused = 0;         // closed within 5 s of their header lines
    int heldToDeadline = 0;  // closed by the body deadline, not before 10 s
    int other = 0;           // closed in between, or never
  };
  // After join().
  Outcome outcome() const {
    Outcome o;
    for (const Conn& c : conns_) {
      auto after = c.closedAt.load() - c.sent;
      if (c.closedAt.load() == Clock::time_point::max()) {
        o.other++;
      } else if (after < 5s) {
        o.refused++;
      } else if (after >= 10s - 100ms) {
        o.heldToDeadline++;
      } else {
        o.other++;
      }
    }
    return o;
  }

 private:
  struct Conn {
    int fd = -1;
    Clock::time_point sent;
    std::atomic<Clock::time_point> closedAt{Clock::time_point::max()};  // read by heldAt
  };

  void markClosed(Conn& c) {
    c.closedAt = Clock::now();
    ::close(c.fd);
    c.fd = -1;
  }

  void run(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    auto nextByte = Clock::now() + 1s;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Conn*> open;
      for (Conn& c : conns_) {
        if (c.fd < 0) continue;
        fds.push_back({c.fd, POLLIN, 0});
        open.push_back(&c);
      }
      if (open.empty() || Clock::now() >= end) break;
      ::poll(fds.data(), fds.size(), 50);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) markClosed(*open[i]);
      }
      if (Clock::now() >= nextByte) {
        nextByte += 1s;
        for (Conn* c : open) {
          if (c->fd >= 0 && !writeAll(c->fd, "x", Clock::now() + 100ms).empty()) markClosed(*c);
        }
      }
    }
    for (Conn& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
  }

  std::deque<Conn> conns_;  // stable addresses
  std::thread thread_;
};

std::string printerJson(int port) {
  return R"({"id":1,"name":"Bar","brand":"epson","ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"width":42})";
}

// Sends raw bytes and reads until the bridge closes or 15 s pass.
std::string rawExchange(const std::string& hostport, const std::string& bytes) {
  std::string host, port;
  splitHostPort(hostport, host, port);
  int fd = connectTcp(host, port, 5s, nullptr);
  if (fd < 0) return {};
  std::string got;
  if (writeAll(fd, bytes, Clock::now() + 5s).empty()) {
    const auto end = Clock::now() + 15s;
    char buf[4096];
    while (Clock::now() < end) {
      setSocketDeadline(fd, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

struct Shop {
  FakeBackoffice bo;
  FakePrinter printer;
  TempDir t;
  std::string lanAddr = "127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<BridgeProcess> bridge;

  void start(int fdLimit) {
    writeFile(t / "data/config.json",
              R"({"server":")" + bo.url() + R"(","token":")" + kToken + R"(","name":"Zaak"})");
    bo.setDefault(FakeBackoffice::api("brug/werk"),
                  Reply::json(200, R"({"printers":[)" + printerJson(printer.port()) + R"(],"jobs":[],"poll":1})"));
    bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    o.lanAddr = lanAddr;
    o.fdLimit = fdLimit;
    bridge = std::make_unique<BridgeProcess>(o);
    ASSERT_TRUE(bridge->waitForLog("Offline printen via het netwerk op " + lanAddr, 20s)) << bridge->logText();
    ASSERT_TRUE(bo.waitFor(FakeBackoffice::api("brug/werk"), 1, 20s));
  }
};

TEST(Flood, SlowBodiesUnderALowDescriptorLimitStopNeitherPrintingNorThePage) {
  constexpr int kFdLimit = 256;
  constexpr int kPerServer = 320;
  // The flood's own connections need more descriptors than macOS's default
  // soft limit (256) gives this test program.
  const std::size_t need = 2 * kPerServer + kFdReserve;
  if (raiseFdLimit() < need) GTEST_SKIP() << "this test needs " << need << " descriptors; the hard limit is lower";
  Shop shop;
  ASSERT_NO_FATAL_FAILURE(shop.start(kFdLimit));
  BridgeProcess& b = *shop.bridge;

  // The page's form endpoint and the local print API, each with valid header
  // lines (so the header-stage checks let them through) and a body that trickles.
  SlowBodyFlood page(b.uiAddr(),
                     "POST /actie HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n",
                     kPerServer, 40s);
  SlowBodyFlood lan(shop.lanAddr,
                    "POST /lokaal/print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + shop.bo.url() +
                        "\r\nX-Lokaal-Key: " + lokaalKey(kToken) +
                        "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
                    kPerServer, 40s);

  // A job queued while the flood holds its connections is printed and reported.
  const std::string job = "\x1b@Bon onder druk\n";
  shop.bo.push(FakeBackoffice::api("brug/werk"),
               Reply::json(200, R"({"printers":[)" + printerJson(shop.printer.port()) +
                                    R"(],"jobs":[{"id":77,"printer":1,"escpos":")" + base64Encode(job) +
                                    R"("}],"poll":1})"));
  auto reported = [&] {
    for (const auto& r : shop.bo.requests(FakeBackoffice::api("brug/klaar")))
      if (r.body == R"({"id":77,"ok":true})") return true;
    return false;
  };
  ASSERT_TRUE(BridgeProcess::waitFor(reported, 30s)) << b.logText();
  const auto printedAt = Clock::now();
  EXPECT_GT(page.heldAt(printedAt) + lan.heldAt(printedAt), 0) << "the job was not printed during the flood";
  bool delivered = false;
  for (size_t i = 0; i < shop.printer.connectionCount() && !delivered; ++i)
    delivered = shop.printer.jobBytes(i) == job;
  EXPECT_TRUE(delivered);
  EXPECT_EQ(shop.bo.requests(FakeBackoffice::api("brug/klaar")).size(), 1u);  // no failed attempt first

  // The control page is answered while the flood goes on.
  bool answered = BridgeProcess::waitFor(
      [&] {
        HttpResult r = httpRequest(b.uiAddr(), "GET", "/", {}, "", 3s);
        return r.status == 200 && r.body.find("Kovra Zendoor") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(answered);

  page.join();
  lan.join();
  // Each server held at most its cap (derived from the limit); the rest was
  // turned away at once, and what it held went at the 10 s body deadline.
  const size_t cap = connectionCap(kFdLimit);
  for (const SlowBodyFlood* f : {&page, &lan}) {
    SlowBodyFlood::Outcome o = f->outcome();
    EXPECT_GT(o.heldToDeadline, 0);
    EXPECT_LE(static_cast<size_t>(o.heldToDeadline), cap);
    EXPECT_EQ(o.refused + o.heldToDeadline, kPerServer) << "other: " << o.other;
  }
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.logText().find("printer niet bereikbaar"), std::string::npos) << b.logText();
}

TEST(Flood, RefusalsDecidedByTheHeaderLinesComeWithoutTheBody) {
  Shop shop;
  ASSERT_NO_FATAL_FAILURE(shop.start(0));
  BridgeProcess& b = *shop.bridge;
  const std::string huge = "Content-Length: 100000000\r\n\r\n";
  struct Case {
    const char* name;
    std::string addr, head, status, body;
  };
  const std::vector<Case> cases = {
      {"control page, foreign Host", b.uiAddr(), "POST /actie HTTP/1.1\r\nHost: 192.168.1.20\r\n",
       "HTTP/1.1 403 Forbidden\r\n", "\r\n\r\nNiet toegestaan\n"},
      {"local API, foreign Origin", shop.lanAddr,
       "POST /lokaal/print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n",
       "HTTP/1.1 403 Forbidden\r\n", "\r\n\r\nNiet toegestaan\n"},
      {"local API on the control address, no key", b.uiAddr(),
       "POST /lokaal/print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + shop.bo.url() + "\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", "\r\n\r\n{\"message\":\"sleutel klopt niet\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    std::string reply = rawExchange(c.addr, c.head + huge);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.name << "\n" << reply;
    EXPECT_TRUE(reply.ends_with(c.body)) << c.name << "\n" << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << "\n" << reply;
  }
}

}  // namespace
}  // namespace zd::fakes
