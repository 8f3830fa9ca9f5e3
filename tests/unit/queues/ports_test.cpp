// The queue service's ports: one per queue, given in name order from the first
// port up, kept for ever in the map file (a removed queue's port stays
// reserved), never one that something else holds, and open only while the
// print system answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "queues_test_util.h"
#include "fakes/test_env.h"
#include "support/json.h"

namespace zd {
namespace {

using namespace zd::testing;
using fakes::FakeQueueSystem;

std::map<std::string, int> mapFile(const std::string& path) {
  std::map<std::string, int> out;
  Json j;
  if (jsonParse(fakes::readFile(path), j) || !j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value().get<int>();
  return out;
}

TEST(QueuePorts, NewQueuesGetPortsInNameOrderAndKeepThemForEver) {
  ServiceFixture f;
  f.system->setQueues({FakeQueueSystem::queue("Keuken"), FakeQueueSystem::queue("Bar")});
  int bar = 0, keuken = 0;
  {
    auto s = f.make();
    s->refresh();
    bar = portOf(*s, "Bar");
    keuken = portOf(*s, "Keuken");
    EXPECT_GE(bar, f.firstPort);
    EXPECT_LT(bar, keuken);  // new queues take ports in name order
    EXPECT_TRUE(servedIn(*s, "Bar"));
    EXPECT_TRUE(listensWithin(bar, true));
    EXPECT_TRUE(listensWithin(keuken, true));
  }
  // The map: every queue with its port, mode 0600, saved in one step.
  const std::string path = f.dir / "queues.json";
  EXPECT_EQ(mapFile(path), (std::map<std::string, int>{{"Bar", bar}, {"Keuken", keuken}}));
  if (fakes::keepsFileModes()) {
    EXPECT_EQ(fakes::fileMode(path), 0600);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The service is gone: so are its ports. The test holds them until the
  // restart, so no other program takes them meanwhile.
  int heldBar = holdPortWithin(bar);
  int heldKeuken = holdPortWithin(keuken);
  EXPECT_GE(heldBar, 0);
  EXPECT_GE(heldKeuken, 0);

  // A restart, with a queue that comes before both in name order.
  f.system->setQueues({FakeQueueSystem::queue("Keuken"), FakeQueueSystem::queue("Bar"),
                       FakeQueueSystem::queue("Aanrecht")});
  closeSocket(heldBar);
  closeSocket(heldKeuken);
  auto s = f.make();
  s->refresh();
  EXPECT_EQ(portOf(*s, "Bar"), bar);
  EXPECT_EQ(portOf(*s, "Keuken"), keuken);
  const int aanrecht = portOf(*s, "Aanrecht");
  EXPECT_GE(aanrecht, f.firstPort);
  EXPECT_NE(aanrecht, bar);
  EXPECT_NE(aanrecht, keuken);
  EXPECT_TRUE(listensWithin(aanrecht, true));

  // A removed queue's port closes but stays reserved: a newcomer never gets it.
  f.system->setQueues({FakeQueueSystem::queue("Keuken"), FakeQueueSystem::queue("Aanrecht"),
                       FakeQueueSystem::queue("Terras")});
  s->refresh();
  EXPECT_EQ(portOf(*s, "Bar"), 0);  // not listed any more
  heldBar = holdPortWithin(bar);
  EXPECT_GE(heldBar, 0);
  const int terras = portOf(*s, "Terras");
  EXPECT_TRUE(std::set<int>({bar, keuken, aanrecht}).count(terras) == 0) << terras;
  EXPECT_EQ(mapFile(path).at("Bar"), bar);

  // Back again: its own port.
  f.system->setQueues({FakeQueueSystem::queue("Bar")});
  closeSocket(heldBar);
  s->refresh();
  EXPECT_EQ(portOf(*s, "Bar"), bar);
  EXPECT_TRUE(listensWithin(bar, true));
  heldKeuken = holdPortWithin(keuken);
  EXPECT_GE(heldKeuken, 0);
  closeSocket(heldKeuken);
}

TEST(QueuePorts, AMissingOrUnreadableMapStartsAfreshAndSkipsPortsInUse) {
  struct Case {
    const char* name;
    std::string content;  // "-": no file
  };
  const Case cases[] = {{"missing", "-"},
                        {"not json", "{\"Bar\": 91"},
                        {"a list", "[9101,9102]"},
                        {"wrong types", "{\"Bar\":\"9101\",\"Keuken\":true,\"\":5}"},
                        {"ports out of range", "{\"Bar\":0,\"Keuken\":70000}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    if (std::string(c.content) != "-") fakes::writeFile(f.dir / "queues.json", c.content);
    // Another program holds the first port.
    std::string err;
    int held = listenTcp("127.0.0.1:" + std::to_string(f.firstPort), &err);
    ASSERT_GE(held, 0) << err;
    f.system->setQueues({FakeQueueSystem::queue("Bar")});
    auto s = f.make();
    s->refresh();
    const int bar = portOf(*s, "Bar");
    EXPECT_GT(bar, f.firstPort);
    EXPECT_TRUE(servedIn(*s, "Bar"));
    EXPECT_EQ(mapFile(f.dir / "queues.json"), (std::map<std::string, int>{{"Bar", bar}}));
    closeSocket(held);
  }
}

TEST(QueuePorts, AMapEntryOfTheWrongTypeLeavesTheOthers) {
  ServiceFixture f;
  const int kept = fakes::freePort();
  fakes::writeFile(f.dir / "queues.json",
                   "{\"Bar\":" + std::to_string(kept) + ",\"Keuken\":\"x\",\"Dubbel\":" + std::to_string(kept) + "}");
  f.system->setQueues({FakeQueueSystem::queue("Bar"), FakeQueueSystem::queue("Dubbel")});
  auto s = f.make();
  s->refresh();
  EXPECT_EQ(portOf(*s, "Bar"), kept);
  const int dubbel = portOf(*s, "Dubbel");  // one port, one queue: the second is new
  EXPECT_NE(dubbel, kept);
  EXPECT_TRUE(servedIn(*s, "Dubbel"));
}

TEST(QueuePorts, NoPrintSystemNoPorts) {
  ServiceFixture f;
  f.system->setQueues({FakeQueueSystem::queue("Bar")});
  f.system->setDown(true);
  auto s = f.make();
  EXPECT_EQ(s->snapshot().source, QueueSnapshot::Source::NotRead);
  s->refresh();
  EXPECT_EQ(s->snapshot().source, QueueSnapshot::Source::NoSystem);
  EXPECT_TRUE(s->snapshot().queues.empty());
  EXPECT_TRUE(s->found().empty());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "queues.json"));

  f.system->setDown(false);
  s->refresh();
  const int bar = portOf(*s, "Bar");
  EXPECT_EQ(s->snapshot().source, QueueSnapshot::Source::Read);
  EXPECT_TRUE(listensWithin(bar, true));

  // The system goes away: its ports close (the test holds the port until the
  // system is back, so no other program takes it); it comes back: the same port.
  f.system->setDown(true);
  s->refresh();
  EXPECT_EQ(s->snapshot().source, QueueSnapshot::Source::NoSystem);
  const int held = holdPortWithin(bar);
  EXPECT_GE(held, 0);
  f.system->setDown(false);
  closeSocket(held);
  s->refresh();
  EXPECT_EQ(portOf(*s, "Bar"), bar);
  EXPECT_TRUE(listensWithin(bar, true));
}

TEST(QueuePorts, APortHeldByAnotherProgramIsReportedOnceAndNotOffered) {
  ServiceFixture f;
  const int taken = fakes::freePort();
  fakes::writeFile(f.dir / "queues.json", "{\"Bar\":" + std::to_string(taken) + "}");
  std::string err;
  int held = listenTcp("127.0.0.1:" + std::to_string(taken), &err);
  ASSERT_GE(held, 0) << err;
  f.system->setQueues({FakeQueueSystem::queue("Bar", "EPSON TM-T20III"), FakeQueueSystem::queue("Keuken")});
  auto s = f.make();
  s->refresh();
  s->refresh();
  EXPECT_EQ(portOf(*s, "Bar"), taken);  // its port, not another one
  EXPECT_FALSE(servedIn(*s, "Bar"));
  const auto events = f.events->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].first);
  EXPECT_EQ(events[0].second,
            "Printer Bar op deze computer: poort " + std::to_string(taken) + " is bezet door een ander programma");
  // Only what is served is offered to the backoffice.
  const auto found = s->found();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Port, portOf(*s, "Keuken"));

  // Freed: served at the next reading.
  closeSocket(held);
  s->refresh();
  EXPECT_TRUE(servedIn(*s, "Bar"));
  EXPECT_TRUE(listensWithin(taken, true));
  EXPECT_EQ(s->found().size(), 2u);
}

TEST(QueuePorts, ReadAtStartAndAgainEveryInterval) {
  ServiceFixture f;
  QueueService::Options o = f.options();
  o.refreshInterval = 50ms;
  f.system->setQueues({FakeQueueSystem::queue("Bar")});
  auto s = f.make(o);
  s->start();
  ASSERT_TRUE(fakes::BridgeProcess::waitFor([&] { return servedIn(*s, "Bar"); }, 10s));
  f.system->setQueues({FakeQueueSystem::queue("Bar"), FakeQueueSystem::queue("Keuken")});
  EXPECT_TRUE(fakes::BridgeProcess::waitFor([&] { return servedIn(*s, "Keuken"); }, 10s));
  EXPECT_GE(f.system->lists(), 2u);
}

}  // namespace
}  // namespace zd
