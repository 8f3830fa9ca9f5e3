// Delivery lanes: the work loop hands the jobs of a reply over and goes on
// polling; each printer (address and port) has a lane that delivers its jobs
// one at a time in the order they were handed over, while the lanes of
// different printers run at the same time, so a printer that is off or stalled
// holds up only its own jobs.
//
// A lane is a thread that exists while its printer has work and ends when idle.
// At most kMaxLanes run at once; a printer whose lane cannot start yet waits
// for a free one. Lanes take turns: after each job a lane goes to the printer
// that has waited longest (its own printer, if it has more work, queues up
// behind the others), so a printer whose jobs never run out cannot keep a lane.
// Printers whose last delivery failed for a reason that may pass (off, out of
// reach, stalled: each such attempt can hold a lane for seconds) hold at most
// three quarters of the lanes, so any number of them leaves lanes free for the
// healthy ones, whose receipts then start at once.
//
// Each job is reported once ("brug/klaar"), right after its own delivery, to the
// backoffice and with the token of the poll that brought it, and gets its one
// event. Reports of different printers may interleave. The job memory decides
// what a job needs: a job already queued or in flight is skipped, a job printed
// before is only reported again (no event), and a print is on disk before its
// report is sent.
//
// Thread-safe. The destructor waits until every handed-over job is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "config.h"
#include "job_memory.h"
#include "printer.h"

namespace zd {

inline constexpr std::size_t kMaxLanes = 32;

// The most lanes that keys marked failing may hold at once: three quarters,
// at least one.
constexpr std::size_t failingLaneCap(std::size_t maxLanes) {
  return maxLanes - maxLanes / 4 < 1 ? 1 : maxLanes - maxLanes / 4;
}

// Runs tasks in lanes named by a key: tasks of one key in submission order, one
// at a time; tasks of different keys at once, on at most maxLanes threads.
// Turn order: after each task the lane serves the key that has waited longest
// and may run; the key it served, if it has more, waits behind the others.
// Keys marked failing occupy at most failingLaneCap(maxLanes) lanes.
class Lanes {
 public:
  explicit Lanes(std::size_t maxLanes = kMaxLanes);
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Queues task in the lane of key; returns at once (unless no thread can be
  // started: then the lane runs on the caller's thread).
  void submit(const std::string& key, std::function<void()> task);
  // Marks key as failing (its last task failed and may hold a lane long) or
  // well again; a task may mark its own key. Unmarked keys are well.
  void setFailing(const std::string& key, bool failing);
  // Waits until every submitted task has run; false on timeout.
  bool waitIdle(std::chrono::milliseconds timeout);
  // Lanes running now, and the most that ran at once so far.
  std::size_t running();
  std::size_t peak();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

class Deliveries {
 public:
  // Adds an event (the status board's addLog in the program).
  using Event = std::function<void(bool ok, const std::string& text)>;
  // Tells what a delivery to a known printer (by id) ended in (the status
  // board's notePrinterOutcome in the program).
  using Outcome = std::function<void(int64_t printerId, const Error& err)>;

  Deliveries(JobMemory& memory, Event event, std::size_t maxLanes = kMaxLanes, DeliveryLimits limits = {},
             Outcome outcome = nullptr);
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Hands over the jobs of one reply that the backoffice at server gave to a
  // poll with token; printers is the reply's list (the later of two equal ids
  // wins). Returns at once.
  void handOver(const std::string& server, const std::string& token, const std::vector<ApiPrinter>& printers,
                std::vector<ApiJob> jobs);
  // Waits until every handed-over job is done; false on timeout.
  bool waitIdle(std::chrono::milliseconds timeout) { return lanes_.waitIdle(timeout); }
  Lanes& lanes() { return lanes_; }

 private:
  JobMemory& memory_;
  const Event event_;
  const DeliveryLimits limits_;
  const Outcome outcome_;
  Lanes lanes_;  // last: its destructor waits for the tasks that use the rest
};

// The report of one job: {"id","message","ok","retry"} in sorted key order,
// "message" on failure, "retry" for a transient one.
Json jobReport(int64_t id, const Error& err);

}  // namespace zd
