// The virtual printer over loopback, driven by the bridge's own transport and
// identification code: paper answers, jobs written to the folder, one
// connection at a time, SNMP and web identification.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config.h"
#include "escpos.h"
#include "printer.h"
#include "scan.h"
#include "server.h"
#include "support/net.h"
#include "support/sys.h"
#include "support/text.h"

namespace zd::vp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("vp-test-" + randomHex(6));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits (bounded) until the writer has written n receipts.
bool waitWritten(const ReceiptWriter& w, int n) {
  for (int i = 0; i < 1000 && w.written() < n; ++i) std::this_thread::sleep_for(10ms);
  return w.written() >= n;
}

int connectTo(int port) {
  std::string err;
  const int fd = connectTcp("127.0.0.1", std::to_string(port), 5s, &err);
  EXPECT_GE(fd, 0) << err;
  return fd;
}

// The one status byte that arrives within the wait, or -1.
int readStatus(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return -1;
  unsigned char b = 0;
  return ::recv(fd, &b, 1, 0) == 1 ? b : -1;
}

struct Fixture {
  TempDir dir;
  std::ostringstream out;
  ReceiptWriter writer;
  VirtualPrinter printer;
  explicit Fixture(VirtualPrinter::Options o = {})
      : writer(dir.path.string(), 42, false, out), printer(withLoopback(std::move(o)), writer) {
    const Error e = printer.start();
    EXPECT_FALSE(e) << e.text();
  }
  static VirtualPrinter::Options withLoopback(VirtualPrinter::Options o) {
    o.listen = "127.0.0.1:0";
    return o;
  }
  ApiPrinter target() const {
    ApiPrinter p;
    p.ip = "127.0.0.1";
    p.port = printer.port();
    return p;
  }
};

TEST(VirtualPrinterServer, AnswersThePaperQueryFromItsState) {
  struct Case {
    Paper paper;
    int byte;
    const char* online;
  };
  for (const Case& c : {Case{Paper::Ok, 0x12, "OK"}, Case{Paper::Near, 0x1E, "OK"},
                        Case{Paper::Out, 0x72, "papier op"}, Case{Paper::Silent, -1, "OK"}}) {
    SCOPED_TRACE(c.byte);
    VirtualPrinter::Options o;
    o.paper = c.paper;
    Fixture f(o);
    const int fd = connectTo(f.printer.port());
    ASSERT_EQ(zd::sendNoSignal(fd, "\x10\x04\x04", 3), 3);
    EXPECT_EQ(readStatus(fd, c.byte < 0 ? 300 : 5000), c.byte);
    ::close(fd);
    const OnlineStatus s = online(f.target());
    EXPECT_TRUE(s.reachable);
    EXPECT_EQ(s.text, c.online);
  }
}

TEST(VirtualPrinterServer, StateChangesWhileRunning) {
  Fixture f;
  f.printer.setPaper(Paper::Out);
  EXPECT_EQ(online(f.target()).text, "papier op");
  f.printer.setPaper(Paper::Ok);
  EXPECT_EQ(online(f.target()).text, "OK");
}

TEST(VirtualPrinterServer, JobFromTheBridgeIsWrittenToTheFolder) {
  Fixture f;
  const Error e = sendJob(f.target(), escpos("##Tafel 4\n1x Café €3,50", 2, "epson", true));
  ASSERT_FALSE(e) << e.text();
  ASSERT_TRUE(waitWritten(f.writer, 2));
  for (const char* name : {"receipt-0001", "receipt-0002"}) {
    for (const char* ext : {".txt", ".html", ".png"}) {
      EXPECT_TRUE(fs::exists(f.dir.path / (std::string(name) + ext))) << name << ext;
    }
  }
  const std::string first = readFile(f.dir.path / "receipt-0001.txt");
  EXPECT_NE(first.find("|T a f e l   4"), std::string::npos);
  EXPECT_NE(first.find("1x Café €3,50"), std::string::npos);
  EXPECT_NE(first.find("[lade open"), std::string::npos);
  EXPECT_EQ(readFile(f.dir.path / "receipt-0002.txt").find("[lade open"), std::string::npos);
  const std::string shown = f.out.str();
  EXPECT_NE(shown.find("Bon 1 opgeslagen: " + (f.dir.path / "receipt-0001.png").string() + "\n"),
            std::string::npos);
  EXPECT_NE(shown.find("Bon 2 opgeslagen: " + (f.dir.path / "receipt-0002.png").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(readFile(f.dir.path / "receipt-0001.png").substr(1, 3), "PNG");
}

// A drawer pulse after a connection's last cut is noted on that receipt; a
// connection that only opens the drawer still shows it as a receipt.
TEST(VirtualPrinterServer, DrawerPulseAfterTheLastCutJoinsThatReceipt) {
  const std::string pulse("\x1bp\x00\x19\xfa", 5);
  Fixture f;
  ASSERT_FALSE(sendJob(f.target(), std::string("\x1b@Bon 1\n\x1dV\x00", 11) + pulse));
  ASSERT_TRUE(waitWritten(f.writer, 1));
  ASSERT_FALSE(sendJob(f.target(), pulse));
  ASSERT_TRUE(waitWritten(f.writer, 2));
  f.printer.stop();  // every connection handled: the counts are final
  EXPECT_EQ(f.writer.written(), 2);
  const std::string first = readFile(f.dir.path / "receipt-0001.txt");
  EXPECT_NE(first.find("Bon 1"), std::string::npos);
  EXPECT_NE(first.find("[lade open"), std::string::npos);
  const std::string second = readFile(f.dir.path / "receipt-0002.txt");
  EXPECT_EQ(second.find("Bon 1"), std::string::npos);
  EXPECT_NE(second.find("[lade open"), std::string::npos);
}

TEST(VirtualPrinterServer, NumberingGoesOnAfterExistingReceipts) {
  TempDir dir;
  std::ofstream(dir.path / "receipt-0007.png") << "x";
  std::ostringstream out;
  ReceiptWriter w(dir.path.string(), 32, true, out);
  std::string path;
  ASSERT_FALSE(w.write(decodeAll("Hallo\n").at(0), &path));
  EXPECT_EQ(path, (dir.path / "receipt-0008.png").string());
  EXPECT_EQ(out.str(), "Bon 8 opgeslagen: " + path + "\n");  // quiet: no box
}

TEST(VirtualPrinterServer, PendingContentIsWrittenWhenTheConnectionCloses) {
  Fixture f;
  const int fd = connectTo(f.printer.port());
  ASSERT_EQ(zd::sendNoSignal(fd, "Hallo", 5), 5);
  ::close(fd);
  ASSERT_TRUE(waitWritten(f.writer, 1));
  EXPECT_NE(readFile(f.dir.path / "receipt-0001.txt").find("|Hallo"), std::string::npos);
  // A probe (only the paper query) leaves nothing behind.
  EXPECT_EQ(online(f.target()).text, "OK");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.writer.written(), 1);
  // Nor does what encoders send after their cut without printing anything.
  const int job = connectTo(f.printer.port());
  const std::string bytes("Bon\n\x1dV\x41\x03\x1b@\n\x1b" "d\x02", 14);
  ASSERT_EQ(zd::sendNoSignal(job, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(job);
  ASSERT_TRUE(waitWritten(f.writer, 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.writer.written(), 2);
}

TEST(VirtualPrinterServer, NoReceiptWithoutPaper) {
  VirtualPrinter::Options o;
  o.paper = Paper::Out;
  Fixture f(o);
  const Error e = sendJob(f.target(), escpos("A", 1, "star", false));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "papier op");
  // Sent anyway, without asking: the printer announces it and prints nothing.
  const int fd = connectTo(f.printer.port());
  const std::string job = escpos("A", 1, "star", false);
  ASSERT_EQ(zd::sendNoSignal(fd, job.data(), job.size()), static_cast<ssize_t>(job.size()));
  ::close(fd);
  // The stream is the connection thread's until the writer counts the refusal.
  for (int i = 0; i < 500 && f.writer.refused() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.writer.refused(), 1);
  EXPECT_EQ(f.writer.written(), 0);
  EXPECT_NE(f.out.str().find("Bon niet afgedrukt: papier op"), std::string::npos);
}

TEST(VirtualPrinterServer, ServesOneConnectionAtATime) {
  Fixture f;
  const int a = connectTo(f.printer.port());
  ASSERT_EQ(zd::sendNoSignal(a, "A\n", 2), 2);
  std::this_thread::sleep_for(100ms);
  const int b = connectTo(f.printer.port());  // accepted by the system's backlog
  ASSERT_EQ(zd::sendNoSignal(b, "\x10\x04\x04", 3), 3);
  EXPECT_EQ(readStatus(b, 300), -1);  // waits while a is served
  ::close(a);
  EXPECT_EQ(readStatus(b, 5000), 0x12);
  ::close(b);
}

TEST(VirtualPrinterServer, MoreConnectionsWhenAsked) {
  VirtualPrinter::Options o;
  o.connections = 2;
  Fixture f(o);
  const int a = connectTo(f.printer.port());
  ASSERT_EQ(zd::sendNoSignal(a, "\x10\x04\x04", 3), 3);
  EXPECT_EQ(readStatus(a, 5000), 0x12);
  const int b = connectTo(f.printer.port());
  ASSERT_EQ(zd::sendNoSignal(b, "\x10\x04\x04", 3), 3);
  EXPECT_EQ(readStatus(b, 5000), 0x12);
  const int c = connectTo(f.printer.port());
  ASSERT_EQ(zd::sendNoSignal(c, "\x10\x04\x04", 3), 3);
  EXPECT_EQ(readStatus(c, 300), -1);  // the third waits
  ::close(a);
  EXPECT_EQ(readStatus(c, 5000), 0x12);
  ::close(b);
  ::close(c);
}

TEST(VirtualPrinterServer, IdentifiesItselfBySnmpAndWebPage) {
  VirtualPrinter::Options o;
  o.snmp = "127.0.0.1:0";
  o.web = "127.0.0.1:0";
  o.model = "TM-T20III";
  o.server = "EPSON_Linux UPnP/1.0";
  Fixture f(o);
  ASSERT_GT(f.printer.snmpPort(), 0);
  ASSERT_GT(f.printer.webPort(), 0);
  setIdentificationPorts(f.printer.snmpPort(), f.printer.webPort());
  const std::string descr = snmpSysDescr("127.0.0.1");
  const std::string title = httpTitle("127.0.0.1");
  setIdentificationPorts(161, 80);
  EXPECT_EQ(descr, "TM-T20III");
  EXPECT_EQ(title, "EPSON_Linux UPnP/1.0 TM-T20III");
  EXPECT_EQ(brandModel(descr), (std::pair<std::string, std::string>("epson", "TM-T20III")));
}

TEST(VirtualPrinterServer, SnmpAnswersOnlySysDescrForPublic) {
  const std::string req = snmpRequest();
  const std::string answer = snmpAnswer(req, std::string(300, 'd'));
  EXPECT_EQ(snmpParse(answer), std::string(300, 'd'));
  EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x30);
  EXPECT_NE(answer.find(req.substr(15, 6)), std::string::npos);  // the request identifier
  EXPECT_NE(answer.find('\xA2'), std::string::npos);             // GetResponse
  std::string otherCommunity = req;
  otherCommunity[7] = 'P';
  EXPECT_EQ(snmpAnswer(otherCommunity, "x"), "");
  std::string otherOid = req;
  otherOid[40] = '\x05';  // sysName.0
  EXPECT_EQ(snmpAnswer(otherOid, "x"), "");
  for (size_t n = 0; n < req.size(); ++n) EXPECT_EQ(snmpAnswer(req.substr(0, n), "x"), "");
}

}  // namespace
}  // namespace zd::vp
