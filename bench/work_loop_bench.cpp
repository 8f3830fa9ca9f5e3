// Prints jobs per second for a paired bridge that gets 100 jobs for one fake
// printer on loopback, and the idle CPU of a paired bridge polling every 3 s.
// Figures only; run on a build without sanitizers.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "support/sys.h"
#include "support/text.h"

using namespace std::chrono;
using namespace zd::fakes;

namespace {
double cpuSeconds(pid_t pid) {
  auto u = zd::processUsage(pid);
  return u ? u->cpuSeconds : -1;
}
}  // namespace

int main() {
  FakePrinter printer;
  FakeBackoffice bo;
  const std::string job = zd::base64Encode(std::string(1024, 'A'));
  std::string jobs = "[";
  for (int i = 1; i <= 100; ++i) jobs += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                                         R"(,"printer":1,"escpos":")" + job + R"("})";
  jobs += "]";
  const std::string printers = R"([{"id":1,"name":"Bar","ip":"127.0.0.1","port":)" + std::to_string(printer.port()) + "}]";
  bo.push(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":)" + printers + R"(,"jobs":)" + jobs + "}"));
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":)" + printers + "}"));
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  TempDir t;
  writeFile(t / "data/config.json", R"({"server":")" + bo.url() + R"(","token":")" + std::string(64, 'b') + R"("})");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  auto start = steady_clock::now();
  BridgeProcess b(o);
  bo.waitFor(FakeBackoffice::api("brug/werk"), 1, seconds(30));
  auto first = steady_clock::now();
  bo.waitFor(FakeBackoffice::api("brug/klaar"), 100, seconds(120));
  auto done = steady_clock::now();
  const double secs = duration<double>(done - first).count();
  std::printf("100 jobs of 1 KiB to one printer: %.3f s, %.0f jobs/s, %.2f ms per job (delivery, paper query,\n"
              "  report and the fake peers included; aim for the bridge's own share: under 1 ms)\n",
              secs, 100 / secs, secs * 10);
  (void)start;

  // Idle: a paired bridge polling every 3 s.
  bo.setDefault(FakeBackoffice::api("brug/werk"), Reply::json(200, R"({"printers":[]})"));
  std::this_thread::sleep_for(seconds(2));
  const double c0 = cpuSeconds(b.pid());
  std::this_thread::sleep_for(seconds(30));
  const double c1 = cpuSeconds(b.pid());
  std::printf("idle paired bridge, polling every 3 s: %.3f %% CPU over 30 s (aim: under 0.1 %%)\n",
              (c1 - c0) / 30.0 * 100.0);
}
