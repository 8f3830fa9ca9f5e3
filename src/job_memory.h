// Job memory: which job ids the bridge has taken, so a job is printed once even
// when the backoffice offers it again. An id that is queued or in flight is not
// taken again; an id that was printed is not printed again, only reported again;
// a failed id is forgotten, so a later offer delivers it again.
//
// Printed ids are kept for kJobMemoryAge or the newest kJobMemoryCount of them,
// whichever is fewer, in a file that is replaced atomically (mode 0600). The
// memory belongs to one backoffice address: the file names it, a file of
// another address (or a missing or unreadable file) reads as empty memory, and
// an offer from another address starts an empty memory. The file is read with
// a size limit and decoded as it streams, its address first, so whatever
// stands there costs at most the limit; a file that is too large or damaged is
// kept aside (kJobMemoryKeptSuffix, replacing an older one) with one log line.
//
// A print is on disk before printed() returns, so a report sent after it can
// never lead to a second print, even when the process is killed in between.
// Saves are coalesced: one save at a time writes every print recorded so far,
// and callers that came meanwhile wait for the next one, so the cost stays
// bounded at high job rates. A failed save is logged once and the print counts
// as recorded: the memory in the process stays right, only a restart before the
// next good save would lose those ids.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zd {

inline constexpr std::size_t kJobMemoryCount = 10000;
inline constexpr std::chrono::seconds kJobMemoryAge{7 * 24 * 3600};
// The file in the data directory.
inline constexpr const char* kJobMemoryFile = "jobs.json";
// The most the file may hold: 10,000 ids take about 300 KB.
inline constexpr std::size_t kJobMemoryFileLimit = 4 * 1024 * 1024;
// Added to the file's name when a file that cannot be read is kept aside.
inline constexpr const char* kJobMemoryKeptSuffix = ".onleesbaar";

class JobMemory {
 public:
  // Seconds since the epoch; the wall clock unless a test gives another.
  using Now = std::function<int64_t()>;

  explicit JobMemory(std::string path, std::size_t maxCount = kJobMemoryCount,
                     std::chrono::seconds maxAge = kJobMemoryAge, Now now = {});
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  // Reads the file for backoffice address server; anything else is empty
  // memory, and a file too large or damaged is kept aside.
  void load(const std::string& server);

  enum class Offer {
    Deliver,  // new: deliver it, then printed() on success, then release()
    Printed,  // printed before: report it again, then release()
    Busy,     // queued or in flight: nothing to do
  };
  struct Claim {
    Offer offer = Offer::Busy;
    int64_t id = 0;
    uint64_t ticket = 0;  // this claim among all claims of the id
    uint64_t epoch = 0;   // the memory it was made in (see forget)
  };
  // An id offered by a reply from server. Every claim but Busy holds the id
  // until release().
  Claim offer(const std::string& server, int64_t id);
  // Records a delivered job durably; returns once the file holds it (or its
  // save failed). A claim from before a forget records nothing.
  void printed(const Claim& c);
  // Ends a claim: the id may be offered again (and, unless printed, delivered).
  void release(const Claim& c);
  // Empties the memory and its file (unpairing, another backoffice). Claims
  // stay until released, as their deliveries still run, but what they print is
  // not recorded in the new memory.
  void forget();

  // For tests and the benchmark.
  bool isPrinted(int64_t id);
  std::size_t printedCount();
  std::size_t claimedCount();
  // Saves written so far.
  uint64_t saves();

 private:
  struct Entry {
    int64_t id;
    int64_t at;
  };
  // The printed ids of the file (newest maxCount_) when it belongs to server;
  // false when it is there but too large or damaged.
  bool readFile(const std::string& server, std::deque<Entry>& out) const;
  void keepAside() const;
  void resetLocked(const std::string& server);
  void pruneLocked();
  std::string encodeLocked() const;
  // Waits until a save that includes change number `upTo` has ended; saves
  // itself when no one else is saving.
  void persist(std::unique_lock<std::mutex>& lock, uint64_t upTo);

  const std::string path_;
  const std::size_t maxCount_;
  const int64_t maxAge_;
  const Now now_;

  std::mutex mu_;
  std::condition_variable saved_;
  std::string server_;
  std::deque<Entry> printed_;  // oldest first
  std::unordered_set<int64_t> printedIds_;
  std::unordered_map<int64_t, uint64_t> claims_;  // id -> ticket
  uint64_t nextTicket_ = 1;
  uint64_t epoch_ = 1;       // changed by every forget or change of address
  uint64_t changes_ = 0;     // changes made so far
  uint64_t onDisk_ = 0;      // changes covered by the last finished save
  bool saving_ = false;
  bool saveFailing_ = false;  // the last save failed (logged once per run of failures)
  uint64_t saves_ = 0;
};

}  // namespace zd
