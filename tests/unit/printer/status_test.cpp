// The address text, the judgement of the paper status byte, and the paper query
// on a real connection.
#include <gtest/gtest.h>

#include "fakes/fake_printer.h"
#include "printer.h"
#include "support/net.h"
#include "support/sock.h"
#include "test_util.h"

namespace zd {
namespace {

using namespace zd::testing;
using fakes::FakePrinter;
using fakes::PrinterBehaviour;

TEST(Addr, Table) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {
      {"192.168.1.50", 0, "192.168.1.50:9100"},      {"192.168.1.50", -1, "192.168.1.50:9100"},
      {"192.168.1.50", -9100, "192.168.1.50:9100"},  {"192.168.1.50", 1, "192.168.1.50:1"},
      {"fe80::1", 9100, "[fe80::1]:9100"},           {"::ffff:10.0.0.5", 0, "[::ffff:10.0.0.5]:9100"},
      {"printer.local", 9101, "printer.local:9101"}, {"", 9100, ":9100"},
      {"10.0.0.7", 65535, "10.0.0.7:65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(addr(c.host, c.port), c.want) << c.host << " " << c.port;
}

// One table for the byte's meaning, and what a job and a probe make of it on a
// real connection to a printer that answers with that byte.
TEST(PaperStatus, ByteTable) {
  struct Case {
    unsigned char b;
    bool answered;
    bool paperOut;
  } cases[] = {
      {0x12, true, false},   // paper present
      {0x1E, true, false},   // near end: still present
      {0x72, true, true},    // paper out
      {0x32, true, true},    // paper end (bit 5)
      {0x52, true, true},    // paper end (bit 6)
      {0x00, false, false},  // bits 1 and 4 clear: no status
      {0xFF, false, false},  // bits 0 and 7 set
      {0x13, false, false},  // bit 0 set
      {0x92, false, false},  // bit 7 set
      {0x10, false, false},  // bit 1 clear
      {0x02, false, false},  // bit 4 clear
  };
  const std::string job = typicalReceipt();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << int(c.b));
    PaperStatus s = judgeStatusByte(c.b);
    EXPECT_EQ(s.answered, c.answered);
    EXPECT_EQ(s.paperOut, c.paperOut);

    PrinterBehaviour pb;
    pb.queryReply = std::string(1, static_cast<char>(c.b));
    FakePrinter fake(pb);
    Error e = sendJob(fake.printer(), job);
    ASSERT_TRUE(fake.waitForEnd(0, 10s));
    if (c.answered && c.paperOut) {
      EXPECT_TRUE(e.isTemp());
      EXPECT_EQ(e.text(), "papier op");
      EXPECT_EQ(fake.connection(0).bytes, fakes::kPaperQuery);  // nothing of the job
    } else {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_EQ(fake.connection(0).bytes, fakes::kPaperQuery + job);
    }
    EXPECT_EQ(fake.connection(0).end, fakes::ConnEnd::Eof);

    OnlineStatus o = online(fake.printer());
    EXPECT_TRUE(o.reachable);
    EXPECT_EQ(o.text, c.answered && c.paperOut ? "papier op" : "OK");
  }
}

// Only the first byte of a longer answer is taken; the rest stays unread.
TEST(PaperStatus, ReadsExactlyOneByte) {
  PrinterBehaviour pb;
  pb.queryReply = "\x72\x12";
  FakePrinter fake(pb);
  std::string err;
  int fd = connectTcp("127.0.0.1", std::to_string(fake.port()), 2s, &err);
  ASSERT_GE(fd, 0) << err;
  PaperStatus s = paperStatus(fd);
  EXPECT_TRUE(s.answered);
  EXPECT_TRUE(s.paperOut);
  char rest[4] = {};
  ssize_t n = recvSome(fd, rest, sizeof rest);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(rest[0], '\x12');
  closeSocket(fd);
  ASSERT_TRUE(fake.waitForConnections(1, 5s));
  EXPECT_EQ(fake.connection(0).bytes.substr(0, 3), fakes::kPaperQuery);
}

TEST(PaperStatus, NoAnswerWithinDeadline) {
  PrinterBehaviour pb;
  pb.queryReply = "";
  FakePrinter fake(pb);
  std::string err;
  int fd = connectTcp("127.0.0.1", std::to_string(fake.port()), 2s, &err);
  ASSERT_GE(fd, 0) << err;
  auto start = std::chrono::steady_clock::now();
  PaperStatus s = paperStatus(fd);
  long long ms = msSince(start);
  EXPECT_FALSE(s.answered);
  EXPECT_FALSE(s.paperOut);
  EXPECT_GE(ms, 750);    // it waited for the deadline
  EXPECT_LT(ms, 10000);  // and did not hang
  closeSocket(fd);
}

TEST(PaperStatus, ClosedWithoutAnswer) {
  PrinterBehaviour pb;
  pb.queryReply = "";
  pb.resetAfterBytes = 3;  // takes the query, then drops the connection
  FakePrinter fake(pb);
  std::string err;
  int fd = connectTcp("127.0.0.1", std::to_string(fake.port()), 2s, &err);
  ASSERT_GE(fd, 0) << err;
  PaperStatus s = paperStatus(fd);
  EXPECT_FALSE(s.answered);
  closeSocket(fd);
}

}  // namespace
}  // namespace zd
