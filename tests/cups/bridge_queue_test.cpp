// The real bridge with a real CUPS server of the test's own: a raw queue whose
// device is a printer the test owns becomes 127.0.0.1:9101 for the backoffice.
// A job comes out of the device byte for byte and is reported printed; the
// scan reports the queue with its brand and model; a disabled queue answers
// paper out and the job is retried; a deleted queue fails with retry; ports
// survive a restart and a queue added before in name order; connections of
// other programs that hold the port do not stop the bridge's own jobs.
// These tests use the fixed queue ports from 9101: ctest runs them one at a
// time. They are skipped, saying why, only when cupsd cannot start here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/cups_server.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "server.h"
#include "support/net.h"
#include "support/text.h"

namespace zd::fakes {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

const std::string kToken(64, 't');
const std::string kWerk = FakeBackoffice::api("brug/werk");
const std::string kKlaar = FakeBackoffice::api("brug/klaar");

// Whether a port is free to bind on 127.0.0.1 right now.
bool portFree(int port) {
  std::string err;
  int fd = listenTcp("127.0.0.1:" + std::to_string(port), &err);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The port the control page shows for a queue ("<b>name</b> ... 127.0.0.1:PORT"); 0 when absent.
int portOnPage(const std::string& page, const std::string& name) {
  const auto at = page.find("<b>" + name + "</b>");
  if (at == std::string::npos) return 0;
  const auto addr = page.find("127.0.0.1:", at);
  const auto end = page.find("</li>", at);
  if (addr == std::string::npos || addr > end) return 0;
  return std::atoi(page.c_str() + addr + 10);
}

struct Bridge {
  const CupsServer& cups;
  FakeBackoffice bo;
  TempDir t;
  std::unique_ptr<BridgeProcess> process;

  explicit Bridge(const CupsServer& c) : cups(c) {
    writeFile(t / "data/config.json",
              R"({"server":")" + bo.url() + R"(","token":")" + kToken + R"(","name":"Zaak"})");
    bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
    bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
    bo.setDefault(kWerk, Reply::json(200, R"({"printers":[],"poll":1})"));
  }
  void start() {
    BridgeProcess::Options o;
    o.dataDir = t / "data";
    o.args = {"-achtergrond"};
    o.env["CUPS_SERVER"] = cups.address();
    process = std::make_unique<BridgeProcess>(o);
  }
  void stop() { process.reset(); }
  // The queue's port once the bridge has read the queues (page).
  int waitPort(const std::string& name) const {
    int port = 0;
    BridgeProcess::waitFor([&] { return (port = portOnPage(process->get("/").body, name)) > 0; }, 30s);
    return port;
  }
  std::string printers(int port) const {
    return R"([{"id":1,"name":"Bon","brand":"epson","ip":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"width":42}])";
  }
  // Hands one job to the bridge at its next poll and returns the report it sent.
  std::string deliver(int64_t id, int port, const std::string& escpos) {
    const size_t before = bo.count(kKlaar);
    bo.setDefault(kWerk, Reply::json(200, R"({"printers":)" + printers(port) + R"(,"poll":1})"));
    bo.push(kWerk, Reply::json(200, R"({"printers":)" + printers(port) + R"(,"jobs":[{"id":)" + std::to_string(id) +
                                        R"(,"printer":1,"escpos":")" + base64Encode(escpos) + R"("}],"poll":1})"));
    if (!bo.waitFor(kKlaar, before + 1, 60s)) return "(no report)";
    return bo.requests(kKlaar).back().body;
  }
};

class BridgeWithCups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cups.available()) GTEST_SKIP() << "no CUPS server for this test: " << cups.whyNot();
  }
  CupsServer cups;
};

TEST_F(BridgeWithCups, AJobThroughTheQueueTheScanAndRefusals) {
  FakePrinter device;
  ASSERT_TRUE(cups.addRawQueue("Bon", "socket://127.0.0.1:" + std::to_string(device.port()), "EPSON TM-T20III"))
      << cups.errorLog();
  const bool firstFree = portFree(9101);
  Bridge b(cups);
  b.start();
  const int port = b.waitPort("Bon");
  ASSERT_GT(port, 0) << b.process->get("/").body;
  if (firstFree) {
    EXPECT_EQ(port, 9101);
  } else {
    EXPECT_GT(port, 9101);
  }
  // The page lists it ready.
  const std::string page = b.process->get("/").body;
  EXPECT_NE(page.find("<b>Bon</b> <span class=\"meta\">EPSON TM-T20III</span></span><span class=\"meta\">klaar · "
                      "127.0.0.1:" + std::to_string(port) + "</span>"),
            std::string::npos);

  // The scan finds it, with brand and model, and reports it.
  const std::string record = R"({"ip":"127.0.0.1","port":)" + std::to_string(port) +
                             R"(,"mac":"","model":"TM-T20III","brand":"epson"})";
  ASSERT_TRUE(b.bo.waitFor(FakeBackoffice::api("brug/gevonden"), 1, 60s));
  EXPECT_EQ(b.bo.requests(FakeBackoffice::api("brug/gevonden"))[0].body, R"({"printers":[)" + record + "]}");
  const json found = json::parse(b.process->statusJson())["found"];
  ASSERT_TRUE(found.is_array());
  EXPECT_EQ(found[0], json::parse(record));

  // A job comes out of the device byte for byte and is reported printed.
  std::string job = "\x1b@\x1bt\x10Tafel 4\n1x Caf\xe9 \x80 3,50\n";
  job += std::string("\x00\xff\x10\x04\x04\x1dV\x00", 8);
  EXPECT_EQ(b.deliver(11, port, job), R"({"id":11,"ok":true})");
  ASSERT_TRUE(device.waitForConnections(1, 60s)) << cups.errorLog();
  ASSERT_TRUE(device.waitForEnd(0, 60s));
  EXPECT_TRUE(device.connection(0).bytes == job) << hexLower(device.connection(0).bytes);

  if (windowsBridge()) {
    // Under Wine the Windows spooler reports every CUPS queue ready and lists
    // one removed after the program started, so neither refusal below can
    // show there (docs/windows.md).
    return;
  }
  // Disabled: paper out, retried, and the print system holds nothing.
  ASSERT_TRUE(cups.disable("Bon"));
  EXPECT_EQ(b.deliver(12, port, "\x1b@Tafel 5\n"), R"({"id":12,"message":"papier op","ok":false,"retry":true})");
  EXPECT_TRUE(cups.pendingJobs("Bon").empty());
  ASSERT_TRUE(cups.enable("Bon"));

  // Deleted: the next job fails with retry, and nothing reaches the device.
  ASSERT_TRUE(cups.remove("Bon"));
  const json r = json::parse(b.deliver(13, port, "\x1b@Tafel 6\n"));
  EXPECT_EQ(r.value("id", 0), 13);
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_EQ(r.value("retry", false), true) << r.dump();
  EXPECT_EQ(device.connectionCount(), 1u);
}

TEST_F(BridgeWithCups, PortsStayAfterARestartAndANewQueueBefore) {
  // Under Wine the Windows spooler did not list a queue added to CUPS after
  // its printer list was read (docs/windows.md).
  if (windowsBridge()) GTEST_SKIP() << "Wine's spooler does not list a CUPS queue added meanwhile";
  FakePrinter device;
  const std::string uri = "socket://127.0.0.1:" + std::to_string(device.port());
  ASSERT_TRUE(cups.addRawQueue("Bon", uri, "EPSON TM-T20III")) << cups.errorLog();
  Bridge b(cups);
  b.start();
  const int bon = b.waitPort("Bon");
  ASSERT_GT(bon, 0);
  b.stop();

  ASSERT_TRUE(cups.addRawQueue("Aanrecht", uri, "Star TSP143IIIU"));
  b.start();
  const int aanrecht = b.waitPort("Aanrecht");
  ASSERT_GT(aanrecht, 0);
  EXPECT_EQ(b.waitPort("Bon"), bon);
  EXPECT_NE(aanrecht, bon);
  struct stat st {};
  ASSERT_EQ(::stat((b.t / "data/queues.json").c_str(), &st), 0);
  if (!windowsBridge()) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const json map = json::parse(readFile(b.t / "data/queues.json"));
  EXPECT_EQ(map, json::parse(R"({"Aanrecht":)" + std::to_string(aanrecht) + R"(,"Bon":)" + std::to_string(bon) + "}"));
}

// Other programs on this computer hold every place on the queue's port (four
// idle connections, then four that asked the paper query, so none makes room
// and a fifth is turned away): the backoffice's job for that queue still
// prints, as the bridge hands its own jobs to the queue without the port.
TEST_F(BridgeWithCups, ConnectionsHoldingTheQueuePortDoNotStopTheBackofficesJob) {
  FakePrinter device;
  ASSERT_TRUE(cups.addRawQueue("Bon", "socket://127.0.0.1:" + std::to_string(device.port()), "EPSON TM-T20III"))
      << cups.errorLog();
  Bridge b(cups);
  b.start();
  const int port = b.waitPort("Bon");
  ASSERT_GT(port, 0);
  auto openHeld = [&](bool ask) {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      std::string err;
      int fd = connectTcp("127.0.0.1", std::to_string(port), 5s, &err);
      EXPECT_GE(fd, 0) << err;
      if (fd < 0) continue;
      if (ask) {
        EXPECT_EQ(writeAll(fd, "\x10\x04\x04", std::chrono::steady_clock::now() + 5s), "");
        setSocketDeadline(fd, 5s);
        char answer = 0;
        EXPECT_EQ(::recv(fd, &answer, 1, 0), 1) << "connection " << i;
      }
      fds.push_back(fd);
    }
    return fds;
  };

  const std::vector<int> idle = openHeld(false);
  EXPECT_EQ(b.deliver(31, port, "\x1b@Tafel 7\n"), R"({"id":31,"ok":true})");
  for (int fd : idle) ::close(fd);

  const std::vector<int> asked = openHeld(true);
  ASSERT_EQ(asked.size(), 4u);
  {
    std::string err;
    int fifth = connectTcp("127.0.0.1", std::to_string(port), 5s, &err);
    ASSERT_GE(fifth, 0) << err;
    setSocketDeadline(fifth, 10s);
    char c = 0;
    EXPECT_EQ(writeAll(fifth, "\x10\x04\x04", std::chrono::steady_clock::now() + 5s), "");
    EXPECT_LE(::recv(fifth, &c, 1, 0), 0);  // closed unanswered: the port is full
    ::close(fifth);
  }
  EXPECT_EQ(b.deliver(32, port, "\x1b@Tafel 8\n"), R"({"id":32,"ok":true})");
  ASSERT_TRUE(device.waitForConnections(2, 60s)) << cups.errorLog();
  ASSERT_TRUE(device.waitForEnd(1, 60s));
  EXPECT_EQ(device.connection(0).bytes, "\x1b@Tafel 7\n");
  EXPECT_EQ(device.connection(1).bytes, "\x1b@Tafel 8\n");
  for (int fd : asked) ::close(fd);
}

// The queue's device is the virtual printer: the receipt comes out of it.
TEST_F(BridgeWithCups, TheVirtualPrinterBehindAQueuePrintsTheReceipt) {
  TempDir out;
  std::ostringstream shown;
  vp::ReceiptWriter writer(out.path(), 42, true, shown);
  vp::VirtualPrinter::Options vo;
  vo.listen = "127.0.0.1:0";
  vp::VirtualPrinter printer(vo, writer);
  ASSERT_FALSE(printer.start());
  ASSERT_TRUE(cups.addRawQueue("Bon", "socket://127.0.0.1:" + std::to_string(printer.port()), "EPSON TM-T20III"));
  Bridge b(cups);
  b.start();
  const int port = b.waitPort("Bon");
  ASSERT_GT(port, 0);
  const std::string job = "\x1b@\x1bt\x10Tafel 4\n1x Caf\xe9 \x80 3,50\n\x1dV\x00"s + "\x1bp\x00\x19\xfa"s;
  EXPECT_EQ(b.deliver(21, port, job), R"({"id":21,"ok":true})");
  ASSERT_TRUE(BridgeProcess::waitFor([&] { return writer.written() >= 1; }, 60s)) << cups.errorLog();
  printer.stop();
  EXPECT_EQ(writer.written(), 1);  // the drawer pulse after the cut is noted on that receipt
  const std::string receipt = readFile(out / "receipt-0001.txt");
  EXPECT_TRUE(contains(receipt, "Tafel 4")) << receipt;
  EXPECT_TRUE(contains(receipt, "1x Café € 3,50")) << receipt;
  EXPECT_TRUE(contains(receipt, "[lade open")) << receipt;
}

}  // namespace
}  // namespace zd::fakes
