// The LAN listener: opening it (and failing to), and requests over a real
// loopback connection to the served LAN instance.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "escpos.h"
#include "fakes/fake_printer.h"
#include "fakes/tcp_listener.h"
#include "lokaal.h"
#include "lokaal_test_util.h"
#include "support/log.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sock.h"

namespace zd {
namespace {

using namespace zd::testing;

// Sends one raw request and reads the reply until the server closes.
std::string roundTrip(int port, const std::string& raw) {
  std::string err;
  int fd = connectTcp("127.0.0.1", std::to_string(port), std::chrono::seconds(5), &err);
  if (fd < 0) {
    ADD_FAILURE() << "connect: " << err;
    return {};
  }
  setSocketDeadline(fd, std::chrono::seconds(20));
  EXPECT_EQ(writeAll(fd, raw, std::chrono::steady_clock::now() + std::chrono::seconds(10)), "");
  std::string reply;
  char buf[4096];
  while (true) {
    ssize_t n = recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  closeSocket(fd);
  return reply;
}

std::string postPrint(int port, const std::string& body) {
  std::string raw = "POST /lokaal/print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nOrigin: " + kOrigin + "\r\nX-Lokaal-Key: " + kKey +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  return roundTrip(port, raw);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LanListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useTempConfigDir();
    logPath_ = envText("KOVRA_ZENDOOR_DIR") + "/zendoor.log";
    ASSERT_TRUE(logOpenFile(logPath_, 2097152));
  }
  static std::string logPath_;
};
std::string LanListener::logPath_;

TEST_F(LanListener, SwitchedOff) {
  EXPECT_EQ(openLAN("uit"), -1);
  settleAddresses("127.0.0.1:0", "uit");
  auto start = std::chrono::steady_clock::now();
  serveLAN(64);  // returns at once instead of serving
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(readFile(logPath_).find("Offline printen via het netwerk op uit"), std::string::npos);
}

TEST_F(LanListener, BindFailureIsLoggedAndServeReturns) {
  fakes::TcpListener taken([](int) {});
  settleAddresses("127.0.0.1:0", taken.address());
  serveLAN(64);  // returns: the port is taken
  const std::string log = readFile(logPath_);
  EXPECT_NE(log.find("Offline printen via het netwerk lukt niet: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Offline printen via het netwerk op " + taken.address()), std::string::npos);
  // The loopback instance is unaffected.
  storeConfig({});
  HttpResponse w =
      call(false, request("GET", "/lokaal/status",
                          {{"Host", "127.0.0.1:9180"}, {"Origin", kOrigin}, {"X-Lokaal-Key", kKey}}));
  EXPECT_EQ(w.status, 200);
}

TEST_F(LanListener, ServesTheLanInstance) {
  fakes::FakePrinter printer;
  ApiPrinter p = printer.printer(6);
  p.name = "Toog";
  p.brand = "epson";
  storeConfig({p});

  int fd = openLAN("127.0.0.1:0");
  ASSERT_GE(fd, 0);
  const int port = localPort(fd);
  EXPECT_NE(readFile(logPath_).find("Offline printen via het netwerk op 127.0.0.1:0"), std::string::npos);
  auto server = lanServer(fd, 64);
  std::thread serving([&] { server->run(); });

  // Preflight with the private-network request header.
  std::string pre =
      roundTrip(port, "OPTIONS /lokaal/print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nOrigin: " + kOrigin +
                          "\r\nAccess-Control-Request-Method: POST\r\n"
                          "Access-Control-Request-Private-Network: true\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(pre.starts_with("HTTP/1.1 204")) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Private-Network: true\r\n"), std::string::npos) << pre;
  EXPECT_NE(pre.find("Access-Control-Allow-Origin: " + kOrigin + "\r\n"), std::string::npos) << pre;

  // Status.
  std::string status = roundTrip(
      port, "GET /lokaal/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nOrigin: " + kOrigin + "\r\nX-Lokaal-Key: " + kKey + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
  EXPECT_TRUE(status.ends_with("\r\n\r\n{\"ok\":true,\"printers\":[6],\"version\":\"0.1.8\"}\n")) << status;

  // A host name is refused by the LAN instance.
  std::string named = roundTrip(
      port, "GET /lokaal/status HTTP/1.1\r\nHost: kassa.local:" + std::to_string(port) +
                "\r\nOrigin: " + kOrigin + "\r\nX-Lokaal-Key: " + kKey + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(named.starts_with("HTTP/1.1 403")) << named;
  EXPECT_TRUE(named.ends_with("\r\n\r\nNiet toegestaan\n")) << named;

  // Every path reaches the handler, which refuses what is not under /lokaal/.
  std::string root = roundTrip(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(root.starts_with("HTTP/1.1 403")) << root;

  // A print request: the receipt reaches the printer.
  const std::string text = "##Tafel 4\n1x Café €3,50";
  std::string printed = postPrint(port, jobBody(6, text, 1, true));
  EXPECT_TRUE(printed.starts_with("HTTP/1.1 200")) << printed;
  EXPECT_TRUE(printed.ends_with("\r\n\r\n{\"ok\":true}\n")) << printed;
  const std::string want = escpos(text, 1, "epson", true);
  ASSERT_TRUE(printer.waitForBytes(0, 3 + want.size(), std::chrono::seconds(10)));
  EXPECT_EQ(printer.jobBytes(0), want);
  EXPECT_EQ(events()[0].Text, "Toog: bon geprint zonder internet");

  // A body above the limit: the value is cut off and refused.
  std::string big = R"({"printer":6,"text":")" + std::string(70000, 'x') + "\"}";
  std::string refused = postPrint(port, big);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused.substr(0, 200);
  EXPECT_TRUE(refused.ends_with("{\"message\":\"bon klopt niet\",\"ok\":false}\n")) << refused.substr(0, 200);
  EXPECT_EQ(printer.connectionCount(), 1u);

  server->stop();
  serving.join();
}

// A client refused for its key, Origin or Host gets one reply that says the
// connection ends, and it ends: what it pipelined behind is never answered, so
// a refused client holds no place for its next request.
TEST_F(LanListener, RefusalsEndTheConnection) {
  storeConfig({});
  int fd = openLAN("127.0.0.1:0");
  ASSERT_GE(fd, 0);
  const int port = localPort(fd);
  auto server = lanServer(fd, 64);
  std::thread serving([&] { server->run(); });

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string status = "GET /lokaal/status HTTP/1.1\r\n" + host;
  const std::string good = status + "Origin: " + kOrigin + "\r\nX-Lokaal-Key: " + kKey + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* statusLine;
  };
  const Case cases[] = {
      {"no key", status + "Origin: " + kOrigin + "\r\n", "HTTP/1.1 401"},
      {"wrong key", status + "Origin: " + kOrigin + "\r\nX-Lokaal-Key: " + std::string(64, 'a') + "\r\n",
       "HTTP/1.1 401"},
      {"no Origin", status + "X-Lokaal-Key: " + kKey + "\r\n", "HTTP/1.1 403"},
      {"foreign Origin", status + "Origin: https://evil.example\r\nX-Lokaal-Key: " + kKey + "\r\n",
       "HTTP/1.1 403"},
      {"host name", "GET /lokaal/status HTTP/1.1\r\nHost: kassa.local\r\nOrigin: " + kOrigin +
                        "\r\nX-Lokaal-Key: " + kKey + "\r\n",
       "HTTP/1.1 403"},
  };
  for (const Case& c : cases) {
    // Kept alive as far as the client is concerned, with a good request behind.
    const std::string reply = roundTrip(port, c.head + "\r\n" + good + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.name << "\n" << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << "\n" << reply;
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << c.name << "\n" << reply;
  }
  // An accepted request keeps the connection for the next.
  const std::string kept = roundTrip(port, good + "\r\n" + good + "Connection: close\r\n\r\n");
  const auto first = kept.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << kept;
  EXPECT_NE(kept.find("HTTP/1.1 200", first + 1), std::string::npos) << kept;

  server->stop();
  serving.join();
}

}  // namespace
}  // namespace zd
