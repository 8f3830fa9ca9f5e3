// One connection to a queue's port, with the bridge's own sender where it fits
// and a raw client where the way the connection ends is the point: the live
// state check, the paper answers, the job handed over byte for byte, and every
// refusal ending in a reset before or instead of an orderly close.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "printer.h"
#include "queues_test_util.h"

namespace zd {
namespace {

using namespace zd::testing;
using namespace std::string_literals;
using fakes::FakeQueueSystem;

const std::string kQuery = "\x10\x04\x04";

struct Served {
  ServiceFixture f;
  std::unique_ptr<QueueService> service;
  int port = 0;

  explicit Served(QueueInfo q = FakeQueueSystem::queue("Bon", "EPSON TM-T20III"),
                  std::function<void(QueueService::Options&)> tune = {}) {
    f.system->setQueues({q});
    QueueService::Options o = f.options();
    if (tune) tune(o);
    service = f.make(o);
    service->refresh();
    port = portOf(*service, q.name);
    // Served once the acceptor has the port: a query gets its answer (and the
    // check it took is over before a test counts checks).
    EXPECT_TRUE(fakes::BridgeProcess::waitFor([&] { return talk(port, kQuery).received.size() == 1; }, 10s));
  }
  ApiPrinter printer() const {
    ApiPrinter p;
    p.id = 1;
    p.name = "Bon";
    p.ip = "127.0.0.1";
    p.port = port;
    return p;
  }
};

// Asks the paper query on fd and returns the one byte answered (0: none).
char paperAnswer(int fd) {
  sendAll(fd, kQuery);
  char answer = 0;
  if (pollSocket(fd, POLLIN, 10000) != 1 || recvSome(fd, &answer, 1) != 1) return 0;
  return answer;
}

// Sends job on fd, ends the sending side, reads to the end and closes fd.
Exchange sendJobAndEnd(int fd, const std::string& job) {
  sendAll(fd, job);
  shutdownWrite(fd);
  Exchange x = readToEnd(fd);
  closeSocket(fd);
  return x;
}

QueueInfo withState(bool stopped, bool accepting, std::vector<std::string> reasons) {
  QueueInfo q = FakeQueueSystem::queue("Bon");
  q.stopped = stopped;
  q.accepting = accepting;
  q.reasons = std::move(reasons);
  return q;
}

TEST(QueueConnection, PaperQueriesAreAnsweredFromTheLiveState) {
  struct Case {
    const char* what;
    QueueInfo live;
    std::string answers;  // to DLE EOT 4, 1, 2, 3
    const char* online;
  };
  const Case cases[] = {
      {"idle", withState(false, true, {"none"}), "\x12\x12\x12\x12", "OK"},
      {"low paper is still paper", withState(false, true, {"media-low-report"}), "\x12\x12\x12\x12", "OK"},
      {"media empty", withState(false, true, {"media-empty-error"}), "\x72\x1a\x32\x12", "papier op"},
      {"media needed", withState(false, true, {"cover-open", "media-needed-warning"}), "\x72\x1a\x32\x12", "papier op"},
      {"stopped", withState(true, true, {"paused"}), "\x72\x1a\x32\x12", "papier op"},
      {"not accepting jobs", withState(false, false, {}), "\x72\x1a\x32\x12", "papier op"},
  };
  Served s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Changed after the queue list was read: the answer comes from the check.
    s.f.system->setQueues({[&] {
      QueueInfo q = c.live;
      q.name = "Bon";
      return q;
    }()});
    const std::size_t before = s.f.system->checks();
    Exchange x = talk(s.port, kQuery + "\x10\x04\x01\x10\x04\x02\x10\x04\x03");
    EXPECT_EQ(x.received, c.answers);
    EXPECT_EQ(endName(x.end), endName(End::Eof));
    EXPECT_EQ(s.f.system->checks(), before + 1);  // one check per connection
    EXPECT_EQ(online(s.printer()).text, c.online);
  }
  EXPECT_TRUE(s.f.system->jobs().empty());  // queries alone print nothing
}

TEST(QueueConnection, AJobReachesTheQueueByteForByte) {
  Served s;
  const std::string small = "\x1b@Tafel 4\n\x00\xff\x10\x04\x04 midden in de bon\n\x1dV\x00"s;
  std::string large(3u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
  for (const std::string* job : std::vector<const std::string*>{&small, &large}) {
    SCOPED_TRACE(job->size());
    const std::size_t before = s.f.system->jobs().size();
    Error e = sendJob(s.printer(), *job);
    ASSERT_FALSE(e) << e.text();
    // The sender may count the job as delivered (every byte acknowledged) a
    // moment before the port has handed it over.
    ASSERT_TRUE(fakes::BridgeProcess::waitFor([&] { return s.f.system->jobs().size() > before; }, 10s));
    const auto jobs = s.f.system->jobs();
    ASSERT_EQ(jobs.size(), before + 1);
    EXPECT_EQ(jobs.back().queue, "Bon");
    EXPECT_EQ(jobs.back().title, "Kovra Zendoor bon");
    EXPECT_TRUE(jobs.back().data == *job);  // the paper query is not part of it
  }
}

TEST(QueueConnection, LeadingQueriesInPiecesThenTheJobFromTheFirstOtherByte) {
  Served s;
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  for (char b : kQuery) {
    sendAll(fd, std::string(1, b));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pollSocket(fd, POLLIN, 10000), 1);
  char answer = 0;
  ASSERT_EQ(recvSome(fd, &answer, 1), 1);
  EXPECT_EQ(answer, '\x12');
  // DLE EOT 5 is no paper query: the job starts with it.
  sendAll(fd, "\x10\x04\x05" "AB\x10\x04\x04" "C");
  shutdownWrite(fd);
  Exchange x = readToEnd(fd);
  closeSocket(fd);
  EXPECT_EQ(x.received, "");
  EXPECT_EQ(endName(x.end), endName(End::Eof));
  const auto jobs = s.f.system->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].data, "\x10\x04\x05" "AB\x10\x04\x04" "C");
}

TEST(QueueConnection, AConnectionWithoutAJobPrintsNothing) {
  Served s;
  struct Case {
    const char* what;
    std::string bytes;
    std::string answers;
  };
  const Case cases[] = {{"nothing", "", ""},
                        {"one query", kQuery, "\x12"},
                        {"two queries", kQuery + kQuery, "\x12\x12"},
                        {"a query cut short", kQuery + "\x10\x04", "\x12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange x = talk(s.port, c.bytes);
    EXPECT_EQ(x.received, c.answers);
    EXPECT_EQ(endName(x.end), endName(End::Eof));
  }
  EXPECT_TRUE(s.f.system->jobs().empty());
}

// A queue that is gone, a print system that is down and one that does not
// answer in time: the connection is reset before any answer, so the sender
// fails with a retry and nothing is printed.
TEST(QueueConnection, NoLiveStateResetsAtOnce) {
  if (!resetsReachThePeer()) GTEST_SKIP() << kNoReset;
  struct Case {
    const char* what;
    std::function<void(FakeQueueSystem&)> make;
  };
  const Case cases[] = {
      {"queue gone", [](FakeQueueSystem& fs) { fs.setQueues({FakeQueueSystem::queue("Keuken")}); }},
      {"system down", [](FakeQueueSystem& fs) { fs.setDown(true); }},
      {"no answer in time", [](FakeQueueSystem& fs) { fs.setCheckDelay(3s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s(FakeQueueSystem::queue("Bon"), [](QueueService::Options& o) { o.checkBudget = 200ms; });
    c.make(*s.f.system);
    Exchange x = talk(s.port, kQuery, /*keepOpen=*/true);
    EXPECT_EQ(x.received, "");
    EXPECT_EQ(endName(x.end), endName(End::Reset));
    Error e = sendJob(s.printer(), "\x1b@Hallo\n");
    EXPECT_TRUE(e.isTemp()) << e.text();
    EXPECT_TRUE(s.f.system->jobs().empty());
  }
}

// The sender was told "paper present", sent its job and closed its side; the
// system then refuses the job: the connection is reset instead of closed in
// order, and the user sees why.
TEST(QueueConnection, ARefusedJobResetsAndAddsAnEvent) {
  if (!resetsReachThePeer()) GTEST_SKIP() << kNoReset;
  Served s;
  s.f.system->refuseJobs("client-error-not-accepting-jobs");
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(paperAnswer(fd), '\x12');
  Exchange x = sendJobAndEnd(fd, "\x1b@Hallo\n");
  EXPECT_EQ(endName(x.end), endName(End::Reset));
  ASSERT_TRUE(fakes::BridgeProcess::waitFor([&] { return !s.f.events->all().empty(); }, 10s));
  const auto events = s.f.events->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].first);
  EXPECT_EQ(events[0].second,
            "Printer Bon op deze computer: bon geweigerd door het printsysteem: client-error-not-accepting-jobs");

  // Taken again: an orderly close, after the job is with the system.
  s.f.system->refuseJobs("");
  x = talk(s.port, "\x1b@Hallo\n");
  EXPECT_EQ(endName(x.end), endName(End::Eof));
  EXPECT_EQ(s.f.system->jobs().size(), 1u);
}

TEST(QueueConnection, AJobAfterAPaperOutAnswerIsNeverSubmitted) {
  if (!resetsReachThePeer()) GTEST_SKIP() << kNoReset;
  Served s(withState(true, true, {}));
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(paperAnswer(fd), '\x72');
  Exchange x = sendJobAndEnd(fd, "\x1b@Hallo\n");
  EXPECT_EQ(endName(x.end), endName(End::Reset));
  EXPECT_TRUE(s.f.system->jobs().empty());
  // The bridge's sender stops at the answer.
  Error e = sendJob(s.printer(), "\x1b@Hallo\n");
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "papier op");
  EXPECT_TRUE(s.f.system->jobs().empty());
}

TEST(QueueConnection, AJobOverTheLimitIsRefused) {
  if (!resetsReachThePeer()) GTEST_SKIP() << kNoReset;
  Served s(FakeQueueSystem::queue("Bon"), [](QueueService::Options& o) { o.maxJobBytes = 1000; });
  Exchange x = talk(s.port, std::string(1000, 'x'));
  EXPECT_EQ(endName(x.end), endName(End::Eof));
  ASSERT_EQ(s.f.system->jobs().size(), 1u);
  x = talk(s.port, kQuery + std::string(1001, 'y'));
  EXPECT_EQ(endName(x.end), endName(End::Reset));
  EXPECT_EQ(s.f.system->jobs().size(), 1u);
  ASSERT_TRUE(fakes::BridgeProcess::waitFor([&] { return !s.f.events->all().empty(); }, 10s));
  EXPECT_EQ(s.f.events->all()[0].second, "Printer Bon op deze computer: bon te groot (meer dan 1000 bytes), niet geprint");
}

TEST(QueueConnection, ASenderThatNeverFinishesPrintsNothing) {
  if (!resetsReachThePeer()) GTEST_SKIP() << kNoReset;
  Served s(FakeQueueSystem::queue("Bon"), [](QueueService::Options& o) { o.readLimit = 300ms; });
  Exchange x = talk(s.port, kQuery + "\x1b@Half", /*keepOpen=*/true);
  EXPECT_EQ(x.received, "\x12");
  EXPECT_EQ(endName(x.end), endName(End::Reset));
  EXPECT_TRUE(s.f.system->jobs().empty());
}

// A connection that got its paper answer and stays open; -1 when none did.
int answeredConnection(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    sendAll(fd, kQuery);
    char b = 0;
    if (pollSocket(fd, POLLIN, 5000) == 1 && recvSome(fd, &b, 1) == 1) return fd;
    closeSocket(fd);  // refused while an earlier connection was still ending
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(QueueConnection, AFewConnectionsAtOnceMoreAreClosed) {
  Served s(FakeQueueSystem::queue("Bon"), [](QueueService::Options& o) {
    o.connectionsPerPort = 2;
    o.readLimit = 120s;
  });
  int a = answeredConnection(s.port), b = answeredConnection(s.port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::size_t checks = s.f.system->checks();
  // Over the cap: closed at once, never checked, never answered.
  Exchange x = talk(s.port, kQuery, /*keepOpen=*/true);
  EXPECT_EQ(x.received, "");
  EXPECT_NE(endName(x.end), endName(End::Timeout));
  EXPECT_EQ(s.f.system->checks(), checks);
  // One ends: room again.
  closeSocket(a);
  int c = answeredConnection(s.port);
  EXPECT_GE(c, 0);
  closeSocket(b);
  // The service ends with a connection open without waiting for its sender
  // (whose read limit is far away).
  auto stopped = std::async(std::launch::async, [&] { s.service.reset(); });
  EXPECT_TRUE(stopped.wait_for(10s) == std::future_status::ready);
  stopped.get();
  Exchange z = readToEnd(c);
  EXPECT_NE(endName(z.end), endName(End::Timeout));
  closeSocket(c);
}

// Other programs on a port: silence from the start costs the connection after
// the first-byte limit; a connection that has spoken is kept (until the read
// limit, here far away).
TEST(QueueConnection, ASilentConnectionIsResetAfterTheFirstByteLimit) {
  if (!resetsReachThePeer()) GTEST_SKIP() << kNoReset;
  EXPECT_EQ(kQueueFirstByteLimit, 5s);
  Served s(FakeQueueSystem::queue("Bon"), [](QueueService::Options& o) { o.readLimit = 120s; });
  const auto start = std::chrono::steady_clock::now();
  int silent = connectTo(s.port);
  int spoke = connectTo(s.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(spoke, 0);
  EXPECT_EQ(paperAnswer(spoke), '\x12');
  Exchange x = readToEnd(silent, 60s);
  EXPECT_EQ(endName(x.end), endName(End::Reset));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kQueueFirstByteLimit);
  // Past the limit, the one that spoke is still open.
  Exchange y = readToEnd(spoke, 1s);
  EXPECT_EQ(endName(y.end), endName(End::Timeout));
  EXPECT_EQ(talk(s.port, "\x1b@Hallo\n").end, End::Eof);
  closeSocket(silent);
  closeSocket(spoke);
  EXPECT_TRUE(s.f.system->jobs().size() == 1u);
}

// A newcomer at a full port closes the oldest connection there that has sent
// nothing; only when every one has sent something is the newcomer turned away.
TEST(QueueConnection, ANewcomerAtAFullPortClosesTheOldestSilentConnection) {
  if (!resetsReachThePeer()) GTEST_SKIP() << kNoReset;
  Served s(FakeQueueSystem::queue("Bon"), [](QueueService::Options& o) { o.readLimit = 120s; });
  ASSERT_EQ(kQueueConnections, 4u);
  int a = answeredConnection(s.port);
  ASSERT_GE(a, 0);
  int older = connectTo(s.port);
  ASSERT_GE(older, 0);
  int younger = connectTo(s.port);
  ASSERT_GE(younger, 0);
  int d = answeredConnection(s.port);
  ASSERT_GE(d, 0);

  // The port is full: the newcomer is answered, the older silent one goes.
  int e = connectTo(s.port);
  ASSERT_GE(e, 0);
  EXPECT_EQ(paperAnswer(e), '\x12');
  EXPECT_EQ(endName(readToEnd(older, 20s).end), endName(End::Reset));
  int f = connectTo(s.port);
  ASSERT_GE(f, 0);
  EXPECT_EQ(paperAnswer(f), '\x12');
  EXPECT_EQ(endName(readToEnd(younger, 20s).end), endName(End::Reset));

  // Every connection has spoken now: a newcomer is closed unanswered, the others stay.
  Exchange x = talk(s.port, kQuery, /*keepOpen=*/true);
  EXPECT_EQ(x.received, "");
  EXPECT_NE(endName(x.end), endName(End::Timeout));
  for (int fd : {a, d, e, f}) EXPECT_EQ(endName(readToEnd(fd, 200ms).end), endName(End::Timeout));
  for (int fd : {a, older, younger, d, e, f}) closeSocket(fd);
}

// The bridge's own deliveries to its queue ports go straight to the queue:
// connections that hold every place on the port (each has spoken, so none
// makes room) stop neither a delivery nor a probe, and the outcome is the one
// the port gives: paper out for a queue that is not ready, retry for a queue
// that is gone or a job the system refuses.
TEST(QueueOwnDelivery, GoesStraightToTheQueueWithTheSameOutcome) {
  Served s(FakeQueueSystem::queue("Bon"), [](QueueService::Options& o) { o.readLimit = 120s; });
  std::vector<int> held;
  for (std::size_t i = 0; i < kQueueConnections; ++i) {
    held.push_back(answeredConnection(s.port));
    ASSERT_GE(held.back(), 0);
  }
  const std::string job = "\x1b@Tafel 4\n"s + std::string("\x00\x10\x04\x04", 4) + "\x1dV\x00"s;
  // Over TCP the full port turns the bridge away.
  EXPECT_TRUE(sendJob(s.printer(), job).isTemp());
  EXPECT_TRUE(s.f.system->jobs().empty());

  std::shared_ptr<QueueService> service = std::move(s.service);
  setQueueService(service);
  struct Reset {
    ~Reset() { setQueueService(nullptr); }
  } reset;

  Error e = sendJob(s.printer(), job);
  EXPECT_FALSE(e) << e.text();
  ASSERT_EQ(s.f.system->jobs().size(), 1u);
  EXPECT_EQ(s.f.system->jobs()[0].data, job);
  EXPECT_EQ(s.f.system->jobs()[0].queue, "Bon");
  EXPECT_EQ(s.f.system->jobs()[0].title, kQueueJobTitle);
  OnlineStatus o = online(s.printer());
  EXPECT_TRUE(o.reachable);
  EXPECT_EQ(o.text, "OK");
  ApiPrinter byName = s.printer();
  byName.ip = "localhost";
  EXPECT_FALSE(sendJob(byName, job));
  EXPECT_EQ(s.f.system->jobs().size(), 2u);

  // Not ready: paper out, nothing submitted.
  s.f.system->setQueues({withState(false, false, {})});
  e = sendJob(s.printer(), job);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "papier op");
  EXPECT_EQ(online(s.printer()).text, "papier op");
  // Gone: retry.
  s.f.system->setQueues({FakeQueueSystem::queue("Keuken")});
  EXPECT_TRUE(sendJob(s.printer(), job).isTemp());
  EXPECT_FALSE(online(s.printer()).reachable);
  EXPECT_EQ(s.f.system->jobs().size(), 2u);
  // Refused: retry, and the user sees why.
  s.f.system->setQueues({FakeQueueSystem::queue("Bon")});
  s.f.system->refuseJobs("client-error-not-accepting-jobs");
  e = sendJob(s.printer(), job);
  EXPECT_TRUE(e.isTemp());
  EXPECT_EQ(e.text(), "versturen mislukt: bon geweigerd door het printsysteem: client-error-not-accepting-jobs");
  const auto events = s.f.events->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second,
            "Printer Bon op deze computer: bon geweigerd door het printsysteem: client-error-not-accepting-jobs");
  EXPECT_EQ(s.f.system->jobs().size(), 2u);

  // Another port of this computer is not the service's: that goes over TCP.
  ApiPrinter other = s.printer();
  other.port = fakes::freePort();
  EXPECT_EQ(sendJob(other, job).text().rfind("printer niet bereikbaar", 0), 0u);
  for (int fd : held) closeSocket(fd);
}

}  // namespace
}  // namespace zd
