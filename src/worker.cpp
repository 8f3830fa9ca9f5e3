#include "worker.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "api.h"
#include "kassa.h"
#include "lanes.h"
#include "printer.h"
#include "queues.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/text.h"

namespace zd {

State state;
OneSlotSignal scanSignal;

void addLog(bool ok, const std::string& text) {
  std::lock_guard<std::mutex> lock(state.mu);
  const std::string when = clockText();
  std::vector<LogLine> list;
  list.reserve(std::min(state.log.size() + 1, kLogEntries));
  list.push_back(LogLine{when, text, ok});
  for (const auto& l : state.log) {
    if (list.size() >= kLogEntries) break;
    list.push_back(l);
  }
  state.log = std::move(list);

  // The same event again moves to the front with its count; a printer failing
  // every few seconds then holds one row, not the whole list.
  std::vector<EventGroup> groups;
  groups.reserve(std::min(state.events.size() + 1, kLogEntries));
  groups.push_back(EventGroup{text, ok, 1, when, when});
  for (const auto& g : state.events) {
    if (g.OK == ok && g.Text == text) {
      groups.front().Count = g.Count + 1;
      groups.front().First = g.First;
    } else if (groups.size() < kLogEntries) {
      groups.push_back(g);
    }
  }
  state.events = std::move(groups);
  logLine(text);
}

void notePrinterOutcome(int64_t printerId, const Error& err) {
  const std::optional<std::string> status = printerStatusAfter(err);
  if (!status) return;
  std::lock_guard<std::mutex> lock(state.mu);
  state.status[printerId] = *status;
}

void OneSlotSignal::post() {
  std::lock_guard<std::mutex> lock(m_);
  if (full_) return;
  full_ = true;
  cv_.notify_one();
}

bool OneSlotSignal::waitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(m_);
  if (!cv_.wait_for(lock, d, [this] { return full_; })) return false;
  full_ = false;
  return true;
}

std::chrono::milliseconds pollWait(int64_t poll) {
  if (poll >= 1 && poll <= 59) return std::chrono::seconds(poll);
  return kFailedWait;
}

JobMemory& jobMemory() {
  // Made on first use and kept for the life of the process.
  static JobMemory* memory = [] {
    auto* m = new JobMemory(configDir() + "/" + kJobMemoryFile);
    m->load(getConfig().Server);
    return m;
  }();
  return *memory;
}

Deliveries& deliveries() {
  static Deliveries* d = new Deliveries(jobMemory(), addLog, kMaxLanes, DeliveryLimits{}, notePrinterOutcome);
  return *d;
}

void forgetJobs() { jobMemory().forget(); }

namespace {

template <typename F>
void startTask(F&& f) {
  std::thread(std::forward<F>(f)).detach();
}

// Empties Token when it still is `used`; whether it did.
bool clearTokenIf(const std::string& used) {
  if (getConfig().Token != used) return false;  // spares a save when nothing changes
  bool cleared = false;
  setConfig([&](Config& x) {
    if (x.Token != used) return;
    x.Token.clear();
    cleared = true;
  });
  return cleared;
}

}  // namespace

void runWorker() {
  using clock = std::chrono::steady_clock;
  auto nextStatus = clock::now();
  auto nextScan = clock::now() + kFirstScan;
  for (;;) {
    const Config c = getConfig();
    if (c.Token.empty()) {
      {
        std::lock_guard<std::mutex> lock(state.mu);
        state.connected = false;
      }
      if (scanSignal.waitFor(kUnpairedWait)) doScan();
      continue;
    }

    Werk w;
    // The poll uses this pass's copy, so a 401 is known to concern exactly this token.
    Error err = callTo(c.Server, c.Token, "GET", "brug/werk", std::nullopt,
                       [&w](const std::string& body) { return decodeWerk(body, w); });
    // A 401 for a token that was unpaired or replaced while the poll waited
    // speaks about a pairing that is gone: it must not touch the new one.
    if (err.isNotPaired() && getConfig().Token != c.Token) continue;
    // An unchanged list stays the one the configuration holds, so a long list
    // that every reply repeats is kept once, not once more per holder.
    const bool samePrinters = !err && w.printers == c.Printers;
    if (samePrinters) w.printers = c.Printers;
    bool newErr = false;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      if (!err) {
        state.connected = true;
        state.lastErr.clear();
        state.lastSeen = clockText();
        state.printers = w.printers;
        state.revoked = false;
      } else {
        newErr = state.lastErr != err.text();
        state.connected = false;
        state.lastErr = err.text();
        if (err.isNotPaired()) state.revoked = true;
      }
    }
    // The board shows plain Dutch; the log gets the technical detail, once per change.
    if (newErr && !err.isNotPaired()) logLine("werk ophalen mislukt: " + clipText(err.logText()));
    if (!err && !samePrinters) {
      setConfig([&w](Config& x) { x.Printers = w.printers; });
    }
    if (!err && !w.kassa.empty()) {
      std::string k = kassaURL(c.Server, w.kassa);
      if (!k.empty() && k != c.KassaURL) setConfig([&k](Config& x) { x.KassaURL = k; });
    }
    if (err.isNotPaired()) {
      // The board went first, so no reader sees "not paired" while still
      // connected; a pairing made in between keeps its token and gets no event.
      if (!clearTokenIf(c.Token)) continue;
      forgetJobs();
      addLog(false, kRevokedEvent);
      continue;
    }

    std::chrono::milliseconds wait = kFailedWait;
    if (!err) {
      wait = pollWait(w.poll);
      // The lanes deliver and report; the next poll does not wait for them.
      if (!w.jobs.empty()) deliveries().handOver(c.Server, c.Token, w.printers, std::move(w.jobs));
      if (w.check) {
        addLog(true, "Opnieuw verbinden gevraagd: printers worden nu gecontroleerd");
        nextStatus = clock::time_point::min();
      }
      if (clock::now() > nextStatus) {
        nextStatus = clock::now() + kStatusInterval;
        startStatusReport(w.printers);
      }
    }
    if (clock::now() > nextScan) {
      nextScan = clock::now() + kScanInterval;
      startTask([] { doScan(); });
    }
    if (scanSignal.waitFor(wait)) startTask([] { doScan(); });
  }
}

void supervise(const std::function<void()>& loop, std::chrono::milliseconds restartWait,
               const std::function<bool()>& keepGoing) {
  while (keepGoing()) {
    try {
      loop();
    } catch (const std::exception& e) {
      logLine(std::string("Fout in het werk, opnieuw starten: ") + e.what());
    } catch (...) {
      logLine("Fout in het werk, opnieuw starten: onbekende fout");
    }
    std::this_thread::sleep_for(restartWait);
  }
}

void runSupervisor() {
  supervise([] { runWorker(); }, kRestartWait, [] { return true; });
  std::abort();  // unreachable: the supervisor runs for the life of the process
}

void startSupervisor() { startTask([] { runSupervisor(); }); }

namespace {
// The one status report that may run; a report that comes due meanwhile waits
// as `next` (the newest list replaces an older one). Its mutex is taken alone.
struct StatusReports {
  std::mutex mu;
  bool running = false;
  bool again = false;
  PrinterList next;
};
// Never destroyed: a report thread may still run while the process ends.
StatusReports& statusReports = *new StatusReports;
}  // namespace

void startStatusReport(PrinterList printers) {
  {
    std::lock_guard<std::mutex> l(statusReports.mu);
    if (statusReports.running) {
      statusReports.again = true;
      statusReports.next = std::move(printers);
      return;
    }
    statusReports.running = true;
  }
  try {
    startTask([printers = std::move(printers)]() mutable {
      for (;;) {
        reportStatus(printers);
        std::lock_guard<std::mutex> l(statusReports.mu);
        if (!statusReports.again) {
          statusReports.running = false;
          return;
        }
        statusReports.again = false;
        printers = std::move(statusReports.next);
        statusReports.next = {};
      }
    });
  } catch (...) {
    std::lock_guard<std::mutex> l(statusReports.mu);
    statusReports.running = false;
    throw;
  }
}

void reportStatus(const std::vector<ApiPrinter>& printers) {
  std::map<int64_t, std::string> status;
  // The body is written as it goes: a tree of entries would cost far more than
  // the list for a long one.
  std::string body = "{\"printers\":[";
  for (const auto& p : printers) {
    OnlineStatus o = online(p);
    // Checked, and "" when it did not answer; of two equal ids an answer wins.
    std::string& known = status[p.id];
    if (o.reachable) known = o.text;
    if (body.back() != '[') body += ',';
    // Keys in sorted order: id, message, online.
    body += "{\"id\":" + std::to_string(p.id) + ",\"message\":" + jsonString(o.text) +
            ",\"online\":" + (o.reachable ? "true" : "false") + "}";
  }
  body += "]}";
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.status = std::move(status);
  }
  if (printers.empty()) return;
  (void)call("POST", "brug/status", JsonText{std::move(body)}, nullptr);
}

Json toJson(const Found& f) {
  Json j = Json::object();
  j["ip"] = f.IP;
  j["port"] = f.Port;
  j["mac"] = f.MAC;
  j["model"] = f.Model;
  j["brand"] = f.Brand;
  return j;
}

namespace {
std::mutex scanMu;  // held by one scan run from start to end, report included
}

void doScan() {
  std::unique_lock<std::mutex> running(scanMu, std::try_to_lock);
  if (!running.owns_lock()) return;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.scanning = true;
  }
  // The printers of this computer are read afresh and join the network's.
  std::shared_ptr<QueueService> queues = queueService();
  if (queues) queues->refresh();
  std::vector<Found> list = scan();
  if (queues) {
    std::vector<Found> local = queues->found();
    list.insert(list.end(), local.begin(), local.end());
    std::stable_sort(list.begin(), list.end(), [](const Found& a, const Found& b) { return ipLess(a.IP, b.IP); });
  }
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.found = list;
    state.scanning = false;
    ++state.scans;
  }
  addLog(true, "Zoeken klaar: " + std::to_string(list.size()) + " printer(s) gevonden");
  if (getConfig().Token.empty()) return;
  Json records = Json::array();
  for (const auto& f : list) records.push_back(toJson(f));
  Json body = Json::object();
  body["printers"] = std::move(records);
  (void)call("POST", "brug/gevonden", body, nullptr);
}

}  // namespace zd
