// Prints how long the JSON rules take on the replies that once stalled the
// work loop (an 8 MB object of 845,844 keys; 150,001 printers), and the peak
// resident memory of a paired bridge that gets each of them, with the time
// until its next poll, and with the long list in every reply while the control
// page is open. Figures only; run on a build without sanitizers.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "api.h"
#include "fakes/big_replies.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_backoffice.h"
#include "fakes/fake_printer.h"
#include "support/json.h"
#include "support/sys.h"

using namespace std::chrono;
using namespace zd::fakes;

namespace {


std::string manyPrinters(size_t n, int port) {
  std::string s = R"({"poll":1,"printers":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"P","ip":"127.0.0.1","port":)" + std::to_string(port) +
         "}";
  }
  return s + "]}";
}

double millis(const std::function<void()>& f) {
  const auto t0 = steady_clock::now();
  f();
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// A paired bridge gets `reply` once; prints its peak memory and the wait until
// the next poll; with withPage, the control page's status is then fetched as an
// open page does, and the peak printed again.
void bridgeGets(const char* what, const std::string& reply, bool withPage = false) {
  FakeBackoffice bo;
  std::atomic<int> polls{0};
  std::atomic<bool> given{false};
  std::atomic<bool> again{false};  // every poll gets the reply (for the page)
  steady_clock::time_point servedAt{};
  std::atomic<long long> nextPollMs{-1};
  bo.setHandler(zd::fakes::FakeBackoffice::api("brug/werk"), [&](const Request&) {
    const int n = ++polls;
    if (again) return Reply::json(200, reply);
    if (n == 3) {
      given = true;
      servedAt = steady_clock::now();
      return Reply::json(200, reply);
    }
    if (given && nextPollMs < 0)
      nextPollMs = duration_cast<milliseconds>(steady_clock::now() - servedAt).count();
    return Reply::json(200, R"({"poll":1})");
  });
  bo.setDefault(FakeBackoffice::api("brug/status"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/klaar"), Reply::empty(204));
  bo.setDefault(FakeBackoffice::api("brug/gevonden"), Reply::empty(204));
  TempDir t;
  writeFile(t / "data/config.json",
            R"({"server":")" + bo.url() + R"(","token":")" + std::string(64, 'b') + "\"}");
  BridgeProcess::Options o;
  o.dataDir = t / "data";
  o.args = {"-achtergrond"};
  BridgeProcess b(o);
  bo.waitFor(FakeBackoffice::api("brug/werk"), 2, seconds(30));
  std::this_thread::sleep_for(seconds(1));
  const long before = zd::processUsage(b.pid()) ? zd::processUsage(b.pid())->peakResidentKb : -1;
  BridgeProcess::waitFor([&] { return nextPollMs >= 0; }, seconds(120));
  // Let the status report over the list (and its save) run its course.
  std::this_thread::sleep_for(seconds(20));
  auto u = zd::processUsage(b.pid());
  if (nextPollMs < 0) {
    std::printf("%s: no next poll within 2 minutes; peak resident so far %.1f MiB\n", what,
                u ? static_cast<double>(u->peakResidentKb) / 1024.0 : -1.0);
  } else if (u && u->peakResidentKb >= 0) {
    std::printf(
        "%s: next poll %.2f s after the reply; peak resident %.1f MiB (%.1f MiB before it; goal: under 64 "
        "MiB)\n",
        what, static_cast<double>(nextPollMs.load()) / 1000.0,
        static_cast<double>(u->peakResidentKb) / 1024.0, static_cast<double>(before) / 1024.0);
  } else {
    std::printf("%s: next poll %.2f s after the reply (this system does not report peak memory)\n", what,
                static_cast<double>(nextPollMs.load()) / 1000.0);
  }
  if (!withPage) return;
  // The list stays on the board only while replies carry it.
  again = true;
  const int seen = polls;
  BridgeProcess::waitFor([&] { return polls >= seen + 2; }, seconds(60));
  std::this_thread::sleep_for(seconds(5));
  const auto still = zd::processUsage(b.pid());
  const double peakBefore = still ? static_cast<double>(still->peakResidentKb) / 1024.0 : -1.0;
  size_t bytes = 0;
  for (int i = 0; i < 5; ++i) {
    const HttpResult r = b.get("/status.json");
    if (r.status != 200) {
      std::printf("%s: the page's status did not answer (%d)\n", what, r.status);
      return;
    }
    bytes = r.body.size();
  }
  u = zd::processUsage(b.pid());
  if (u && u->peakResidentKb >= 0)
    std::printf(
        "%s in every reply, the page's status fetched 5 times (%.1f MB): peak resident %.1f MiB (%.1f MiB "
        "before the page)\n",
        what, static_cast<double>(bytes) / 1e6, static_cast<double>(u->peakResidentKb) / 1024.0, peakBefore);
}

}  // namespace

int main() {
  const std::string wide = R"({"poll":1,"extra":)" + zd::wideObject(845844) + "}";
  ClosedPort off;
  const std::string many = manyPrinters(150001, off.port());
  std::printf("wide reply %.1f MB, 150,001 printers %.1f MB\n", static_cast<double>(wide.size()) / 1e6,
              static_cast<double>(many.size()) / 1e6);
  zd::Json tree;
  std::printf("jsonParse, object of 845,844 keys: %.0f ms (aim: well under 1 s)\n",
              millis([&] { (void)zd::jsonParse(wide, tree); }));
  zd::Werk w;
  std::printf("decodeWerk, object of 845,844 keys skipped: %.0f ms\n",
              millis([&] { (void)zd::decodeWerk(wide, w); }));
  std::printf("decodeWerk, 150,001 printers: %.0f ms\n", millis([&] { (void)zd::decodeWerk(many, w); }));
  std::string message;
  zd::JsonFields f;
  f.str("message", message);
  const std::string errorBody = R"({"data":)" + zd::wideObject(845844) + R"(,"message":"x"})";
  std::printf("message of an error body with 845,844 keys: %.0f ms\n",
              millis([&] { (void)f.decodeText(errorBody, true); }));
  bridgeGets("bridge, object of 845,844 keys", wide);
  bridgeGets("bridge, 150,001 printers", many, true);
  return 0;
}
