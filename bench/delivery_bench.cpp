// Delivery lanes and job memory, measured with the real program on loopback:
// - the time from the poll reply to the healthy printer's receipt when the same
//   reply also holds jobs for 0, 1 and 3 printers that are switched off (each
//   such job waits out the 4 s connect timeout in its own lane);
// - the same with 32 printers switched off whose two jobs each are offered in
//   every reply (so they never run out of work) and one healthy printer, whose
//   receipt comes in a later reply: median, p95 and worst;
// - jobs per second with 8 healthy printers against 1 printer;
// - what recording prints costs (in process): one save per print when prints
//   come one by one, and shared saves when 32 lanes print at once, with a full
//   memory of 10,000 ids.
// Figures only; run on a build without sanitizers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "job_memory.h"
#include "support/text.h"

using namespace std::chrono;
using namespace zd::fakes;

namespace {

const std::string kToken(64, 'b');

std::string printerJson(int id, int port) {
  return R"({"id":)" + std::to_string(id) + R"(,"name":"P)" + std::to_string(id) +
         R"(","ip":"127.0.0.1","port":)" + std::to_string(port) + "}";
}

std::string jobJson(long id, int printer, const std::string& b64) {
  return R"({"id":)" + std::to_string(id) + R"(,"printer":)" + std::to_string(printer) + R"(,"escpos":")" + b64 +
         R"("})";
}

std::unique_ptr<BridgeProcess> startBridge(const FakeBackoffice& bo, const TempDir& t) {
  writeFile(t / "data/config.json", R"({"server":")" + bo.url() + R"(","token":")" + kToken + R"("})");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  return std::make_unique<BridgeProcess>(o);
}

// When the receipt reached the printer: the last byte of its first connection
// after `before` that carries a job (the status report's probes carry the
// query alone; the fake stamps the bytes); nothing within limit.
std::optional<steady_clock::time_point> receiptAfter(FakePrinter& printer, size_t before, seconds limit) {
  std::optional<steady_clock::time_point> at;
  BridgeProcess::waitFor(
      [&] {
        for (size_t i = before; i < printer.connectionCount(); ++i)
          if (!printer.jobBytes(i).empty()) at = printer.connection(i).lastByte;
        return at.has_value();
      },
      limit);
  return at;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Reply to receipt at the healthy printer, with `sick` switched-off printers
// whose jobs stand first in every reply.
void replyToReceipt(int sick) {
  constexpr int kRounds = 7;
  FakePrinter healthy;
  std::vector<std::unique_ptr<FakePrinter>> off;
  PrinterBehaviour offBehaviour;
  offBehaviour.switchedOff = true;
  for (int i = 0; i < sick; ++i) off.push_back(std::make_unique<FakePrinter>(offBehaviour));
  std::string printers = "[" + printerJson(1, healthy.port());
  for (int i = 0; i < sick; ++i) printers += "," + printerJson(10 + i, off[i]->port());
  printers += "]";
  const std::string b64 = zd::base64Encode("\x1b@Bon\n");

  FakeBackoffice bo;
  std::mutex mu;
  int round = -1;  // the round whose jobs the next poll hands out, once
  steady_clock::time_point replied{};
  bo.setHandler(FakeBackoffice::api("brug/werk"), [&](const Request&) {
    std::lock_guard<std::mutex> l(mu);
    std::string jobs;
    if (round >= 0) {
      for (int i = 0; i < sick; ++i) jobs += jobJson(100000L * (i + 1) + round, 10 + i, b64) + ",";
      jobs += jobJson(round + 1, 1, b64);
      round = -1;
      replied = steady_clock::now();
    }
    return Reply::json(200, R"({"printers":)" + printers + R"(,"jobs":[)" + jobs + R"(],"poll":1})");
  });
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  TempDir t;
  auto bridge = startBridge(bo, t);
  bo.waitFor(FakeBackoffice::api("brug/werk"), 2, seconds(30));
  std::vector<double> ms;
  for (int r = 0; r < kRounds; ++r) {
    const size_t before = healthy.connectionCount();
    {
      std::lock_guard<std::mutex> l(mu);
      round = r;
    }
    const auto at = receiptAfter(healthy, before, seconds(30));
    if (!at) {
      std::printf("  round %d: no receipt\n", r);
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      ms.push_back(duration<double, std::milli>(*at - replied).count());
    }
    std::this_thread::sleep_for(milliseconds(1500));
  }
  std::printf("reply to receipt at the healthy printer, %d switched-off printer(s) in the same reply: "
              "median %.1f ms, worst %.1f ms (%d rounds)\n",
              sick, median(ms), *std::max_element(ms.begin(), ms.end()), kRounds);
}

// Reply to receipt at one healthy printer among `sick` switched-off printers
// whose jobs (two each) are offered in every reply, once each of them has
// failed: the lanes are all busy with connect timeouts when the receipt comes.
void healthyAmongSick(int sick, int rounds) {
  FakePrinter healthy;
  std::vector<std::unique_ptr<FakePrinter>> off;
  PrinterBehaviour offBehaviour;
  offBehaviour.switchedOff = true;
  for (int i = 0; i < sick; ++i) off.push_back(std::make_unique<FakePrinter>(offBehaviour));
  std::string printers = "[" + printerJson(1, healthy.port());
  for (int i = 0; i < sick; ++i) printers += "," + printerJson(10 + i, off[i]->port());
  printers += "]";
  const std::string b64 = zd::base64Encode("\x1b@Bon\n");
  std::string sickJobs;
  for (int i = 0; i < sick; ++i)
    sickJobs += jobJson(100000L * (i + 1), 10 + i, b64) + "," + jobJson(100000L * (i + 1) + 1, 10 + i, b64) + ",";

  FakeBackoffice bo;
  std::mutex mu;
  int round = -1;  // the round whose healthy job the next poll hands out, once
  steady_clock::time_point replied{};
  bo.setHandler(FakeBackoffice::api("brug/werk"), [&](const Request&) {
    std::lock_guard<std::mutex> l(mu);
    std::string jobs = sickJobs;
    if (round >= 0) {
      jobs += jobJson(round + 1, 1, b64);
      round = -1;
      replied = steady_clock::now();
    } else {
      jobs.pop_back();
    }
    return Reply::json(200, R"({"printers":)" + printers + R"(,"jobs":[)" + jobs + R"(],"poll":1})");
  });
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  TempDir t;
  auto bridge = startBridge(bo, t);
  // Every sick printer has failed once.
  bo.waitFor(FakeBackoffice::api("brug/klaar"), static_cast<size_t>(sick), seconds(60));
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const size_t before = healthy.connectionCount();
    {
      std::lock_guard<std::mutex> l(mu);
      round = r;
    }
    const auto at = receiptAfter(healthy, before, seconds(60));
    if (!at) {
      std::printf("  round %d: no receipt within 60 s among %d switched-off printers\n", r, sick);
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      ms.push_back(duration<double, std::milli>(*at - replied).count());
    }
    // Rounds start at other moments of the sick printers' 4 s attempts.
    std::this_thread::sleep_for(milliseconds(700 + 130 * (r % 7)));
  }
  std::sort(ms.begin(), ms.end());
  const double p95 = ms[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(ms.size()))) - 1];  // nearest rank
  std::printf("reply to receipt at the healthy printer among %d switched-off printers offered in every reply: "
              "median %.1f ms, p95 %.1f ms, worst %.1f ms (%d rounds)\n",
              sick, median(ms), p95, ms.back(), rounds);
}

// Jobs per second: one reply of `total` jobs of 1 KiB spread over `printers`.
void throughput(int printers, int total) {
  std::vector<std::unique_ptr<FakePrinter>> fakes;
  std::string list = "[";
  for (int i = 0; i < printers; ++i) {
    fakes.push_back(std::make_unique<FakePrinter>());
    list += (i ? "," : "") + printerJson(i + 1, fakes.back()->port());
  }
  list += "]";
  const std::string b64 = zd::base64Encode(std::string(1024, 'A'));
  std::string jobs;
  for (int j = 0; j < total; ++j) jobs += (j ? "," : "") + jobJson(j + 1, j % printers + 1, b64);
  FakeBackoffice bo;
  bo.push(FakeBackoffice::api("brug/werk"),
          Reply::json(200, R"({"printers":)" + list + R"(,"jobs":[)" + jobs + R"(],"poll":1})"));
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":)" + list + R"(,"poll":1})"));
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  TempDir t;
  auto bridge = startBridge(bo, t);
  bo.waitFor(FakeBackoffice::api("brug/werk"), 1, seconds(30));
  const auto first = steady_clock::now();
  if (!bo.waitFor(FakeBackoffice::api("brug/klaar"), static_cast<size_t>(total), seconds(300))) {
    std::printf("%d printers: not all %d jobs reported\n", printers, total);
    return;
  }
  const double secs = duration<double>(steady_clock::now() - first).count();
  std::printf("%d jobs of 1 KiB over %d printer(s): %.2f s, %.0f jobs/s (paper query, delivery, report and the "
              "fake peers included)\n",
              total, printers, secs, total / secs);
}

// Recording prints: cost per save with a full memory, and saves shared by
// lanes that print at once.
void memoryCost() {
  TempDir t;
  const std::string server = "https://winkel.example";
  zd::JobMemory m(t / "jobs.json");
  m.load(server);
  for (long id = 1; id <= static_cast<long>(zd::kJobMemoryCount); ++id) {
    auto c = m.offer(server, id);
    m.printed(c);
    m.release(c);
  }
  const auto size = std::filesystem::file_size(t / "jobs.json");
  constexpr int kOneByOne = 200;
  const uint64_t s0 = m.saves();
  auto start = steady_clock::now();
  for (long id = 0; id < kOneByOne; ++id) {
    auto c = m.offer(server, 1'000'000 + id);
    m.printed(c);
    m.release(c);
  }
  const double oneMs = duration<double, std::milli>(steady_clock::now() - start).count() / kOneByOne;
  std::printf("job memory with %zu ids (%.0f KiB file): one print at a time %.2f ms per print (%llu saves for %d)\n",
              m.printedCount(), size / 1024.0, oneMs, static_cast<unsigned long long>(m.saves() - s0), kOneByOne);

  constexpr int kLanes = 32, kEach = 50;
  const uint64_t s1 = m.saves();
  start = steady_clock::now();
  std::vector<std::thread> lanes;
  for (int l = 0; l < kLanes; ++l)
    lanes.emplace_back([&, l] {
      for (long j = 0; j < kEach; ++j) {
        auto c = m.offer(server, 2'000'000 + l * 1000L + j);
        m.printed(c);
        m.release(c);
      }
    });
  for (auto& th : lanes) th.join();
  const double secs = duration<double>(steady_clock::now() - start).count();
  std::printf("  %d lanes printing at once: %.0f prints/s, %llu saves for %d prints\n", kLanes,
              kLanes * kEach / secs, static_cast<unsigned long long>(m.saves() - s1), kLanes * kEach);
}

}  // namespace

int main() {
  for (int sick : {0, 1, 3}) replyToReceipt(sick);
  healthyAmongSick(32, 20);
  throughput(1, 400);
  throughput(8, 400);
  memoryCost();
}
