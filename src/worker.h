// The status board and event log, the work loop with its supervisor, the printer
// status report and the scan run.
//
// `state` is the one process-wide board, guarded by state.mu. Writers replace
// lists and maps whole; readers may use what they took after releasing the lock.
// Lock order: state.mu before configMu, never the reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "scan.h"

namespace zd {

class JobMemory;
class Deliveries;

struct LogLine {
  std::string When;
  std::string Text;
  bool OK = false;
};

// Identical events (same text and mark) folded into one, for the page: how
// often, first and last time.
struct EventGroup {
  std::string Text;
  bool OK = false;
  int64_t Count = 0;
  std::string First;
  std::string Last;
};

struct State {
  std::mutex mu;
  bool connected = false;
  std::string lastErr;
  std::string lastSeen;
  PrinterList printers;  // empty: absent
  // By printer id: "OK", "papier op", or "" when it did not answer; from the
  // latest status report and the deliveries that ended since. A printer
  // without an entry was not checked yet.
  std::map<int64_t, std::string> status;
  std::vector<Found> found;  // empty: absent
  bool scanning = false;
  uint64_t scans = 0;  // finished scan runs
  // The backoffice revoked the pairing (401), and no pairing followed yet.
  bool revoked = false;
  std::vector<LogLine> log;  // newest first, at most 30
  // The same events folded: newest first, at most 30 different ones.
  std::vector<EventGroup> events;
};
extern State state;

inline constexpr std::size_t kLogEntries = 30;
// The event of a pairing the backoffice revoked; the page repeats it on top.
inline constexpr const char* kRevokedEvent =
    "De koppeling is verbroken in de backoffice. Koppel opnieuw met een nieuwe code.";
// Adds an event (newest first) and copies its text to the process log.
// Never call while holding state.mu.
void addLog(bool ok, const std::string& text);

// A delivery's outcome on the board at once (printed: "OK", paper out: "papier
// op", not reachable: ""); other failures say nothing of the printer.
void notePrinterOutcome(int64_t printerId, const Error& err);

// A signal queue with room for one signal: a post never blocks, and a post
// while one waits is dropped.
class OneSlotSignal {
 public:
  void post();
  // Waits until a signal arrives (consumed: true) or the time passes (false).
  bool waitFor(std::chrono::milliseconds d);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool full_ = false;
};
extern OneSlotSignal scanSignal;

// Work loop timings.
inline constexpr std::chrono::milliseconds kUnpairedWait{2000};
inline constexpr std::chrono::milliseconds kFailedWait{3000};
inline constexpr std::chrono::seconds kStatusInterval{30};
inline constexpr std::chrono::seconds kFirstScan{5};
inline constexpr std::chrono::seconds kScanInterval{900};
inline constexpr std::chrono::seconds kRestartWait{5};

// The pause after a successful poll: "poll" when 1..59 seconds, else 3 s.
std::chrono::milliseconds pollWait(int64_t poll);
// The loop; returns only by throwing.
[[noreturn]] void runWorker();
// Runs loop while keepGoing(), catching what escapes it and logging
// "Fout in het werk, opnieuw starten: %v", then waiting restartWait.
void supervise(const std::function<void()>& loop, std::chrono::milliseconds restartWait,
               const std::function<bool()>& keepGoing);
// Runs runWorker forever, restarting it 5 s after a failure escapes.
[[noreturn]] void runSupervisor();
// Starts the supervisor on a thread of its own.
void startSupervisor();

// The job memory and the delivery lanes of the work loop, made on first use
// (the memory read from the data directory for the stored backoffice).
JobMemory& jobMemory();
Deliveries& deliveries();
// Forgets which jobs were printed (unpairing, a revoked pairing).
void forgetJobs();

// Probes the printers one by one, replaces the board's status map and reports
// "brug/status" (nothing sent for an empty list).
void reportStatus(const std::vector<ApiPrinter>& printers);
// Starts reportStatus on a thread of its own unless a report runs: then one more
// report, with the newest list handed in meanwhile, runs right after it. So at
// most one report (and its one probe) runs at a time however often reports come
// due, and the board is as fresh as the loop asks.
void startStatusReport(PrinterList printers);

// One scan run; returns at once when another run is busy. The queue service's
// printers (queueService(), when one runs) are read afresh and added to what
// the network scan found.
void doScan();
// A found record in field order: ip, port, mac, model, brand.
Json toJson(const Found& f);

}  // namespace zd
