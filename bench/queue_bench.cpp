// Prints what the printers of this computer cost: a job through a queue port
// with a print system in this process (the port's own work), and, when cupsd
// can start here, the live state check against a real CUPS server (its budget
// is 500 ms) and a job from the bridge's sender to the queue's device.
// Figures only; nothing is asserted.
#include <cups/cups.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_process.h"
#include "fakes/cups_server.h"
#include "fakes/fake_printer.h"
#include "fakes/fake_queue_system.h"
#include "printer.h"
#include "queues.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-62s median %8.2f ms  p95 %8.2f ms  max %8.2f ms  (%zu runs)\n", what, ms[ms.size() / 2],
              ms[ms.size() * 95 / 100], ms.back(), ms.size());
}

std::string receipt(std::size_t bytes) {
  std::string r = "\x1b@";
  while (r.size() < bytes) r += "1 x Krentenbol                  EUR 1,25\n";
  r.resize(bytes);
  return r;
}

int portOf(const zd::QueueService& s, const std::string& name) {
  for (const auto& v : s.snapshot().queues)
    if (v.info.name == name) return v.port;
  return 0;
}

}  // namespace

int main() {
  zd::fakes::TempDir dir;
  {
    // The same sender to a plain fake printer, for comparison.
    zd::fakes::FakePrinter plain;
    for (std::size_t size : {std::size_t{2048}, std::size_t{1} << 20, std::size_t{8} << 20}) {
      const std::string job = receipt(size);
      std::vector<double> ms;
      const int runs = size > (1u << 20) ? 5 : 50;
      for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        zd::sendJob(plain.printer(), job);
        ms.push_back(msSince(t));
      }
      char what[96];
      std::snprintf(what, sizeof what, "sender to a plain fake printer (%zu KiB)", size / 1024);
      report(what, ms);
    }
  }
  {
    auto system = std::make_shared<zd::fakes::FakeQueueSystem>();
    system->setQueues({zd::fakes::FakeQueueSystem::queue("Bon", "EPSON TM-T20III")});
    zd::QueueService::Options o;
    o.system = system;
    o.mapPath = dir / "queues.json";
    o.firstPort = zd::fakes::freePort();
    zd::QueueService service(o);
    service.refresh();
    zd::ApiPrinter p;
    p.ip = "127.0.0.1";
    p.port = portOf(service, "Bon");
    zd::fakes::BridgeProcess::waitFor([&] { return zd::online(p).text == "OK"; }, 5s);
    for (std::size_t size : {std::size_t{2048}, std::size_t{1} << 20, std::size_t{8} << 20}) {
      const std::string job = receipt(size);
      std::vector<double> ms;
      const int runs = size > (1u << 20) ? 5 : 50;
      for (int i = 0; i < runs; ++i) {
        const std::size_t before = system->jobCount();
        const auto t = Clock::now();
        zd::sendJob(p, job);
        while (system->jobCount() <= before && msSince(t) < 30000) std::this_thread::yield();
        ms.push_back(msSince(t));
      }
      char what[96];
      std::snprintf(what, sizeof what, "sender to queue port, handed over (%zu KiB, fake system)", size / 1024);
      report(what, ms);
    }
  }

  zd::fakes::CupsServer cups;
  if (!cups.available()) {
    std::printf("no CUPS server here (%s): real-server figures left out\n", cups.whyNot().c_str());
    return 0;
  }
  ::setenv("CUPS_SERVER", cups.address().c_str(), 1);
  cupsSetServer(cups.address().c_str());
  zd::fakes::FakePrinter device;
  cups.addRawQueue("Bon", "socket://127.0.0.1:" + std::to_string(device.port()), "EPSON TM-T20III");
  auto system = zd::cupsQueueSystem();
  {
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      zd::QueueInfo q;
      const auto t = Clock::now();
      system->check("Bon", zd::kQueueCheckBudget, q);
      ms.push_back(msSince(t));
    }
    report("live state check (IPP Get-Printer-Attributes, cupsd)", ms);
  }
  {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      std::vector<zd::QueueInfo> list;
      const auto t = Clock::now();
      system->list(list);
      ms.push_back(msSince(t));
    }
    report("queue list (CUPS-Get-Printers, cupsd)", ms);
  }
  zd::QueueService::Options o;
  o.system = system;
  o.mapPath = dir / "queues-cups.json";
  o.firstPort = zd::fakes::freePort();
  zd::QueueService service(o);
  service.refresh();
  zd::ApiPrinter p;
  p.ip = "127.0.0.1";
  p.port = portOf(service, "Bon");
  zd::fakes::BridgeProcess::waitFor([&] { return zd::online(p).text == "OK"; }, 5s);
  const std::string job = receipt(2048);
  std::vector<double> accepted, atDevice;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    zd::sendJob(p, job);
    accepted.push_back(msSince(t));
    device.waitForEnd(static_cast<std::size_t>(i), 30s);
    atDevice.push_back(msSince(t));
  }
  report("sender to queue port, sender done (2 KiB, cupsd)", accepted);
  report("sender to queue port, at the queue's device (2 KiB, cupsd)", atDevice);
  return 0;
}
