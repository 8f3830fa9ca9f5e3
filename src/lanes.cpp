#include "lanes.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/log.h"
#include "support/text.h"

namespace zd {

// Shared with the lane threads, which keep it alive while they run.
struct Lanes::Core {
  // Failing marks kept at most; forgetting one only treats that key as well
  // until its next failure.
  static constexpr std::size_t kMaxFailingMarks = 4096;

  std::mutex mu;
  std::condition_variable idle;
  std::size_t maxLanes = kMaxLanes;
  // Keys with work queued or running; a key is in `running` while a lane
  // serves it, and in `waiting` (longest waiting first) while its work waits
  // for a lane.
  std::unordered_map<std::string, std::deque<std::function<void()>>> queues;
  std::unordered_set<std::string> running;
  std::deque<std::string> waiting;
  std::unordered_set<std::string> failing;
  std::size_t lanes = 0;
  std::size_t peak = 0;
  std::size_t pending = 0;  // tasks submitted and not yet finished

  // Whether a lane may serve key now, besides the lanes that already run.
  bool mayRun(const std::string& key) const {
    if (failing.count(key) == 0) return true;
    std::size_t held = 0;
    for (const auto& k : running) held += failing.count(k);
    return held < failingLaneCap(maxLanes);
  }

  // The key that has waited longest and may run, taken out of `waiting`; empty
  // when none may.
  std::optional<std::string> nextTurn() {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (!mayRun(*it)) continue;
      std::string key = std::move(*it);
      waiting.erase(it);
      return key;
    }
    return std::nullopt;
  }

  // Serves one task of key at a time, each time giving the turn to the key
  // that has waited longest, until no key may run; then the lane ends.
  void serve(std::string key) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      auto q = queues.find(key);
      std::function<void()> task = std::move(q->second.front());
      q->second.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the next task starts
      lock.lock();
      if (--pending == 0) idle.notify_all();
      running.erase(key);
      q = queues.find(key);
      if (q->second.empty())
        queues.erase(q);
      else
        waiting.push_back(std::move(key));  // more work: behind those waiting already
      std::optional<std::string> next = nextTurn();
      if (!next) break;
      key = std::move(*next);
      running.insert(key);
    }
    --lanes;
    idle.notify_all();
  }
};

Lanes::Lanes(std::size_t maxLanes) : core_(std::make_shared<Core>()) {
  core_->maxLanes = maxLanes < 1 ? 1 : maxLanes;
}

Lanes::~Lanes() {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->idle.wait(lock, [this] { return core_->pending == 0; });
}

void Lanes::submit(const std::string& key, std::function<void()> task) {
  std::shared_ptr<Core> core = core_;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    ++core->pending;
    auto& q = core->queues[key];
    const bool busy = !q.empty() || core->running.count(key) != 0;
    q.push_back(std::move(task));
    if (busy) return;  // its lane runs, or it already waits for one
    if (core->lanes >= core->maxLanes || !core->mayRun(key)) {
      core->waiting.push_back(key);
      return;
    }
    core->running.insert(key);
    ++core->lanes;
    core->peak = std::max(core->peak, core->lanes);
  }
  try {
    std::thread([core, key] { core->serve(key); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: deliver here rather than leave the work unserved.
    core->serve(key);
  }
}

void Lanes::setFailing(const std::string& key, bool failing) {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (!failing) {
    core_->failing.erase(key);
    return;
  }
  if (core_->failing.size() >= Core::kMaxFailingMarks) core_->failing.clear();
  core_->failing.insert(key);
}

bool Lanes::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(core_->mu);
  return core_->idle.wait_for(lock, timeout, [this] { return core_->pending == 0; });
}

std::size_t Lanes::running() {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->lanes;
}

std::size_t Lanes::peak() {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->peak;
}

Json jobReport(int64_t id, const Error& err) {
  // Keys in sorted order: id, message, ok, retry.
  Json r = Json::object();
  r["id"] = id;
  if (err) r["message"] = err.text();
  r["ok"] = !err;
  if (err.isTemp()) r["retry"] = true;
  return r;
}

Deliveries::Deliveries(JobMemory& memory, Event event, std::size_t maxLanes, DeliveryLimits limits, Outcome outcome)
    : memory_(memory), event_(std::move(event)), limits_(limits), outcome_(std::move(outcome)), lanes_(maxLanes) {}

namespace {
void sendReport(const std::string& server, const std::string& token, const Json& report) {
  if (Error e = callTo(server, token, "POST", "brug/klaar", report, nullptr))
    logLine("terugmelden mislukt: " + clipText(e.text()));
}
}  // namespace

void Deliveries::handOver(const std::string& server, const std::string& token,
                          const std::vector<ApiPrinter>& printers, std::vector<ApiJob> jobs) {
  // Only the printers the jobs name: a reply may list very many printers.
  std::map<int64_t, const ApiPrinter*> byId;
  for (const ApiJob& job : jobs) byId.emplace(job.printer, nullptr);
  for (const auto& p : printers) {
    auto it = byId.find(p.id);
    if (it != byId.end()) it->second = &p;  // the later of two equal ids wins
  }
  for (ApiJob& job : jobs) {
    const JobMemory::Claim claim = memory_.offer(server, job.id);
    if (claim.offer == JobMemory::Offer::Busy) continue;
    auto it = byId.find(job.printer);
    const bool known = it != byId.end() && it->second != nullptr;
    ApiPrinter printer = known ? *it->second : ApiPrinter{};
    // Jobs without a known printer fail at once; they share one lane.
    const std::string key = known ? addr(printer.ip, printer.port) : std::string();
    if (claim.offer == JobMemory::Offer::Printed) {
      // Printed before, its report lost: report it again, print nothing.
      lanes_.submit(key, [this, claim, server, token] {
        sendReport(server, token, jobReport(claim.id, Error{}));
        memory_.release(claim);
      });
      continue;
    }
    lanes_.submit(key, [this, key, claim, server, token, known, printer = std::move(printer),
                        data = std::move(job.escpos)] {
      const Error err = known ? sendJob(printer, data, limits_) : Error::plain("printer onbekend");
      // A printer that is off or stalled may hold its lane for seconds at
      // every attempt: it gets fewer lanes until it prints again.
      if (known) lanes_.setFailing(key, err.isTemp());
      // On disk at once, and before the report goes out: once the backoffice
      // may hear of it, no restart can print it again.
      if (!err) memory_.printed(claim);
      if (known && outcome_) outcome_(printer.id, err);
      const std::string name = clipText(printer.name);
      if (!err)
        event_(true, name + ": bon geprint");
      else if (err.isTemp())
        event_(false, name + ": " + clipText(err.text()) + " (probeert het zo opnieuw)");
      else
        event_(false, name + ": " + clipText(err.text()));
      sendReport(server, token, jobReport(claim.id, err));
      memory_.release(claim);
    });
  }
}

}  // namespace zd
