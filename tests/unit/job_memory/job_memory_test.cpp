// The job memory: what an offered id needs, what survives a restart, its
// bounds, and forgetting.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/test_env.h"
#include "job_memory.h"

namespace zd {
namespace {

using fakes::TempDir;
using Offer = JobMemory::Offer;

const std::string kServer = "https://winkel.example";

std::string offerName(Offer o) {
  switch (o) {
    case Offer::Deliver:
      return "deliver";
    case Offer::Printed:
      return "printed";
    case Offer::Busy:
      return "busy";
  }
  return "?";
}

// Delivers id with success: claim, record, release.
void printOnce(JobMemory& m, int64_t id, const std::string& server = kServer) {
  JobMemory::Claim c = m.offer(server, id);
  ASSERT_EQ(offerName(c.offer), "deliver") << id;
  m.printed(c);
  m.release(c);
}

TEST(JobMemory, WhatAnOfferedIdNeeds) {
  TempDir t;
  JobMemory m(t / "jobs.json");
  m.load(kServer);

  JobMemory::Claim first = m.offer(kServer, 7);
  EXPECT_EQ(offerName(first.offer), "deliver");
  // Queued or in flight: not taken again, however often it is offered.
  EXPECT_EQ(offerName(m.offer(kServer, 7).offer), "busy");
  EXPECT_EQ(offerName(m.offer(kServer, 7).offer), "busy");
  // Failed (retry): forgotten, the next offer delivers it again.
  m.release(first);
  JobMemory::Claim second = m.offer(kServer, 7);
  EXPECT_EQ(offerName(second.offer), "deliver");
  // Printed: while its report is under way it stays busy, afterwards every
  // offer is a report again, never a print.
  m.printed(second);
  EXPECT_EQ(offerName(m.offer(kServer, 7).offer), "busy");
  m.release(second);
  JobMemory::Claim again = m.offer(kServer, 7);
  EXPECT_EQ(offerName(again.offer), "printed");
  EXPECT_EQ(offerName(m.offer(kServer, 7).offer), "busy");
  m.release(again);
  EXPECT_EQ(offerName(m.offer(kServer, 7).offer), "printed");
  // Other ids are their own matter.
  EXPECT_EQ(offerName(m.offer(kServer, 8).offer), "deliver");
  EXPECT_TRUE(m.isPrinted(7));
  EXPECT_FALSE(m.isPrinted(8));
}

// A release or a record of an old claim must not touch a newer claim.
TEST(JobMemory, StaleClaimsChangeNothing) {
  TempDir t;
  JobMemory m(t / "jobs.json");
  m.load(kServer);
  JobMemory::Claim old = m.offer(kServer, 1);
  m.release(old);
  JobMemory::Claim now = m.offer(kServer, 1);
  m.release(old);  // twice: the id stays claimed by `now`
  EXPECT_EQ(offerName(m.offer(kServer, 1).offer), "busy");
  m.printed(old);
  EXPECT_FALSE(m.isPrinted(1));
  m.printed(now);
  EXPECT_TRUE(m.isPrinted(1));
}

TEST(JobMemory, PrintsSurviveARestartInA0600File) {
  TempDir t;
  {
    JobMemory m(t / "jobs.json");
    m.load(kServer);
    printOnce(m, 41);
    printOnce(m, 42);
    // On disk as soon as printed() returns: no orderly end needed.
    ASSERT_TRUE(std::filesystem::exists(t / "jobs.json"));
    if (fakes::keepsFileModes()) {
      EXPECT_EQ(fakes::fileMode(t / "jobs.json"), 0600);
    }
    EXPECT_FALSE(std::filesystem::exists(t / "jobs.json.tmp"));
  }
  JobMemory again(t / "jobs.json");
  again.load(kServer);
  EXPECT_TRUE(again.isPrinted(41));
  EXPECT_TRUE(again.isPrinted(42));
  EXPECT_FALSE(again.isPrinted(43));
  EXPECT_EQ(offerName(again.offer(kServer, 42).offer), "printed");
}

// A valid list of printed ids in the file's format, `bytes` long at least
// (within a few bytes), id 5 the newest.
std::string listOfSize(const std::string& server, size_t bytes) {
  const std::string now = std::to_string(std::time(nullptr));
  const std::string last = "[5," + now + "]]}";
  std::string text = R"({"server":")" + server + R"(","printed":[)";
  for (int64_t id = 1'000'000; text.size() + last.size() < bytes; ++id)
    text += "[" + std::to_string(id) + "," + now + "],";
  return text + last;
}

// Anything but its own file is an empty memory; a file that is too large or
// damaged is kept aside (replacing an older one), another backoffice's file is
// left for the next save to replace.
TEST(JobMemory, AnythingButItsOwnFileIsAnEmptyMemory) {
  const std::string now = std::to_string(std::time(nullptr));
  const std::string good = R"({"server":"https://winkel.example","printed":[[5,)" + now + "]]}";
  std::string garbage(64 << 20, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* name;
    std::string text;  // "" : no file
    std::string server;
    bool remembers;
    bool keptAside;
  } cases[] = {
      {"its own file", good, kServer, true, false},
      {"its own file, just within the limit", listOfSize(kServer, kJobMemoryFileLimit - 64), kServer, true, false},
      {"no file", "", kServer, false, false},
      {"another backoffice", good, "https://ander.example", false, false},
      {"another backoffice, a large list", listOfSize("https://ander.example", kJobMemoryFileLimit - 64), kServer,
       false, false},
      {"not JSON", "{\"server\":", kServer, false, true},
      {"a list", "[1,2]", kServer, false, true},
      {"damaged entry", R"({"server":"https://winkel.example","printed":[[5,)" + now + R"(],[6]]})", kServer, false,
       true},
      {"entry of three", R"({"server":"https://winkel.example","printed":[[5,)" + now + R"(,1]]})", kServer, false,
       true},
      {"server not a text", R"({"server":5,"printed":[[5,1]]})", kServer, false, true},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), kServer, false, true},
      {"valid but over the limit", listOfSize(kServer, kJobMemoryFileLimit + 1), kServer, false, true},
      {"64 MiB of garbage", garbage, kServer, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string path = t / "jobs.json";
    const std::string kept = path + kJobMemoryKeptSuffix;
    fakes::writeFile(kept, "an older unreadable file");
    if (!c.text.empty()) fakes::writeFile(path, c.text);
    JobMemory m(path);
    m.load(c.server);
    EXPECT_EQ(m.isPrinted(5), c.remembers);
    EXPECT_EQ(offerName(m.offer(c.server, 5).offer), c.remembers ? "printed" : "deliver");
    if (c.keptAside) {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_EQ(fakes::readFile(kept), c.text);
    } else {
      EXPECT_EQ(fakes::readFile(kept), "an older unreadable file");
      if (!c.text.empty()) {
        EXPECT_EQ(fakes::readFile(path), c.text);
      }
    }
  }
}

// Of a long list only the newest ids within the bound are kept.
TEST(JobMemory, ALongListKeepsItsNewest) {
  TempDir t;
  const std::string now = std::to_string(std::time(nullptr));
  std::string text = R"({"server":"https://winkel.example","printed":[)";
  for (int id = 1; id <= 5; ++id) text += (id > 1 ? "," : "") + ("[" + std::to_string(id) + "," + now + "]");
  fakes::writeFile(t / "jobs.json", text + "]}");
  JobMemory m(t / "jobs.json", 3);
  m.load(kServer);
  EXPECT_EQ(m.printedCount(), 3u);
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(m.isPrinted(id), id >= 3) << id;
}

TEST(JobMemory, KeepsTheNewestCountAndNothingOlderThanTheAge) {
  TempDir t;
  std::atomic<int64_t> clock{1'000'000};
  JobMemory m(t / "jobs.json", 3, std::chrono::seconds(100), [&] { return clock.load(); });
  m.load(kServer);
  for (int64_t id = 1; id <= 5; ++id) {
    printOnce(m, id);
    clock += 10;
  }
  // The newest three by count.
  EXPECT_EQ(m.printedCount(), 3u);
  EXPECT_FALSE(m.isPrinted(2));
  EXPECT_TRUE(m.isPrinted(3));
  EXPECT_TRUE(m.isPrinted(5));
  // Id 3 was printed at 1,000,020; past 1,000,120 it is too old, 4 and 5 not yet.
  clock = 1'000'125;
  EXPECT_FALSE(m.isPrinted(3));
  EXPECT_TRUE(m.isPrinted(4));
  EXPECT_EQ(offerName(m.offer(kServer, 3).offer), "deliver");
  // The file keeps the same bounds after a restart.
  JobMemory again(t / "jobs.json", 3, std::chrono::seconds(100), [&] { return clock.load(); });
  again.load(kServer);
  EXPECT_EQ(again.printedCount(), 2u);
  clock = 1'000'200;
  EXPECT_EQ(again.printedCount(), 0u);
}

TEST(JobMemory, ForgetEmptiesMemoryAndFile) {
  TempDir t;
  JobMemory m(t / "jobs.json");
  m.load(kServer);
  printOnce(m, 1);
  JobMemory::Claim inFlight = m.offer(kServer, 2);
  m.forget();
  EXPECT_FALSE(m.isPrinted(1));
  EXPECT_EQ(offerName(m.offer(kServer, 1).offer), "deliver");
  // A delivery that was under way goes on, but its print is not recorded in
  // the new memory.
  EXPECT_EQ(offerName(m.offer(kServer, 2).offer), "busy");
  m.printed(inFlight);
  m.release(inFlight);
  EXPECT_FALSE(m.isPrinted(2));
  JobMemory again(t / "jobs.json");
  again.load(kServer);
  EXPECT_FALSE(again.isPrinted(1));
  EXPECT_FALSE(again.isPrinted(2));
}

TEST(JobMemory, AnotherBackofficeStartsAnEmptyMemory) {
  TempDir t;
  JobMemory m(t / "jobs.json");
  m.load(kServer);
  printOnce(m, 9);
  EXPECT_EQ(offerName(m.offer("https://ander.example", 9).offer), "deliver");
  printOnce(m, 10, "https://ander.example");
  // The file now belongs to the other backoffice.
  JobMemory mine(t / "jobs.json");
  mine.load(kServer);
  EXPECT_FALSE(mine.isPrinted(9));
  EXPECT_FALSE(mine.isPrinted(10));
  JobMemory theirs(t / "jobs.json");
  theirs.load("https://ander.example");
  EXPECT_TRUE(theirs.isPrinted(10));
  EXPECT_FALSE(theirs.isPrinted(9));
}

// A save that cannot be written does not hold the delivery up; the memory in
// the process still knows the print.
TEST(JobMemory, FailedSaveStillRemembersInTheProcess) {
  TempDir t;
  JobMemory m(t / "missing-folder/jobs.json");
  m.load(kServer);
  printOnce(m, 3);
  EXPECT_TRUE(m.isPrinted(3));
  EXPECT_EQ(offerName(m.offer(kServer, 3).offer), "printed");
  EXPECT_FALSE(std::filesystem::exists(t / "missing-folder/jobs.json"));
}

// Many lanes recording at once: every print ends up in the file.
TEST(JobMemory, ConcurrentPrintsAreAllOnDisk) {
  TempDir t;
  JobMemory m(t / "jobs.json");
  m.load(kServer);
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) printOnce(m, int64_t{i} * 1000 + j);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.printedCount(), size_t{kThreads * kEach});
  EXPECT_EQ(m.claimedCount(), 0u);
  JobMemory again(t / "jobs.json");
  again.load(kServer);
  EXPECT_EQ(again.printedCount(), size_t{kThreads * kEach});
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(again.isPrinted(int64_t{i} * 1000 + kEach - 1));
}

}  // namespace
}  // namespace zd
