/*
 * Remembers, per backoffice address, which job ids were printed, so an offered id is delivered,
 * reported again or skipped. Printed ids live in a deque ordered by recording time, with a hash
 * set beside it for lookups; open claims live in an id-to-ticket map. The usual order of calls is
 * load, then offer, then printed on success, then release. All state sits behind mu_. persist
 * drops the lock while it writes, so saving_, changes_ and onDisk_ let concurrent callers share
 * one save.
 */
#include "job_memory.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "support/file.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace zd {

namespace {
int64_t wallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

JobMemory::JobMemory(std::string path, std::size_t maxCount, std::chrono::seconds maxAge, Now now)
    : path_(std::move(path)),
      maxCount_(maxCount),
      maxAge_(maxAge.count()),
      now_(now ? std::move(now) : Now(wallClockSeconds)) {}

void JobMemory::load(const std::string& server) {
  std::deque<Entry> read;
  // The file is read before the lock is taken. A false result moves the file aside, and the memory
  // still starts empty.
  if (!readFile(server, read)) keepAside();
  std::lock_guard<std::mutex> lock(mu_);
  resetLocked(server);
  for (const Entry& e : read)
    if (printedIds_.insert(e.id).second) printed_.push_back(e);
  // The count was already capped while reading, so only age remains to prune.
  pruneLocked();
}

bool JobMemory::readFile(const std::string& server, std::deque<Entry>& out) const {
  std::string text;
  if (!readSmallFile(path_, kJobMemoryFileLimit, text)) {
    std::error_code ec;
    // A missing file counts as empty memory and is not moved aside.
    return !std::filesystem::exists(path_, ec);  // missing is fine; too large or unreadable is not
  }
  // The address first, keeping nothing else: another backoffice's file costs
  // no memory beyond its text.
  std::string fileServer;
  JsonFields head;
  head.str("server", fileServer);
  // A decode error means a damaged file.
  if (head.decodeText(text, /*strict=*/true)) return false;
  // A file for another address gives true with nothing read, so it is neither used nor moved
  // aside.
  if (fileServer != server) return true;
  // Only the newest maxCount_ rows are held while the list streams by. A
  // damaged list is no memory at all rather than half of one.
  JsonFields list;
  list.intRows("printed", 2, [this, &out](const std::vector<int64_t>& row) {
    out.push_back(Entry{row[0], row[1]});
    // With maxCount_ 3 and rows for ids 1 to 5, only 3, 4 and 5 remain.
    if (out.size() > maxCount_) out.pop_front();
  });
  if (list.decodeText(text, /*strict=*/true)) {
    out.clear();
    return false;
  }
  return true;
}

void JobMemory::keepAside() const {
  const std::string name = std::filesystem::path(path_).filename().string();
  std::error_code ec;
  std::filesystem::rename(path_, path_ + kJobMemoryKeptSuffix, ec);
  if (!ec)
    logLine(name + " kon niet gelezen worden en is bewaard als " + name + kJobMemoryKeptSuffix +
            "; het bonnengeheugen begint leeg");
  else
    logLine(name + " kon niet gelezen worden en niet opzij gezet worden (" + clipText(ec.message()) +
            "); het bonnengeheugen begint leeg");
}

void JobMemory::resetLocked(const std::string& server) {
  server_ = server;
  printed_.clear();
  printedIds_.clear();
  // The new epoch makes printed() ignore older claims. The change count lets forget's persist
  // write the empty memory.
  ++epoch_;
  ++changes_;
}

void JobMemory::pruneLocked() {
  // With maxAge_ 100 and now 1000, entries stamped before 900 go and 900 stays.
  const int64_t oldest = now_() - maxAge_;
  while (!printed_.empty() && printed_.front().at < oldest) {
    printedIds_.erase(printed_.front().id);
    printed_.pop_front();
  }
}

std::string JobMemory::encodeLocked() const {
  // The address goes through jsonCompact for escaping; the ids and times are plain integers.
  std::string out = "{\"server\":" + jsonCompact(Json(server_)) + ",\"printed\":[";
  out.reserve(out.size() + printed_.size() * 24 + 2);
  bool first = true;
  for (const Entry& e : printed_) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += std::to_string(e.id);
    out += ',';
    out += std::to_string(e.at);
    out += ']';
  }
  out += "]}";
  return out;
}

JobMemory::Claim JobMemory::offer(const std::string& server, int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (server != server_) resetLocked(server);
  pruneLocked();
  Claim c;
  c.id = id;
  // A Busy claim keeps ticket 0, and tickets start at 1, so releasing it never removes another
  // claim.
  if (claims_.count(id) != 0) return c;  // Busy
  c.offer = printedIds_.count(id) != 0 ? Offer::Printed : Offer::Deliver;
  c.ticket = nextTicket_++;
  c.epoch = epoch_;
  claims_[id] = c.ticket;
  return c;
}

void JobMemory::printed(const Claim& c) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = claims_.find(c.id);
  // A stale ticket or epoch records and saves nothing.
  if (it == claims_.end() || it->second != c.ticket || c.epoch != epoch_) return;
  if (printedIds_.insert(c.id).second) printed_.push_back(Entry{c.id, now_()});
  while (printed_.size() > maxCount_) {
    printedIds_.erase(printed_.front().id);
    printed_.pop_front();
  }
  pruneLocked();
  persist(lock, ++changes_);
}

void JobMemory::release(const Claim& c) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = claims_.find(c.id);
  if (it != claims_.end() && it->second == c.ticket) claims_.erase(it);
}

void JobMemory::forget() {
  std::unique_lock<std::mutex> lock(mu_);
  resetLocked("");
  // resetLocked already raised changes_, so this writes the empty memory.
  persist(lock, changes_);
}

void JobMemory::persist(std::unique_lock<std::mutex>& lock, uint64_t upTo) {
  // Another caller's save may have taken its snapshot before change upTo, so after waiting the
  // loop checks again. If that snapshot was short, this caller saves.
  while (onDisk_ < upTo) {
    if (saving_) {
      saved_.wait(lock);
      continue;
    }
    saving_ = true;
    const uint64_t covers = changes_;
    const std::string text = encodeLocked();
    lock.unlock();
    const Error e = writeFileAtomic(path_, text, 0600);
    lock.lock();
    saving_ = false;
    // onDisk_ advances even after a failed write, so waiters are not held.
    onDisk_ = covers;
    ++saves_;
    // Logs only when a success is followed by a failure.
    const bool reportIt = e && !saveFailing_;
    saveFailing_ = static_cast<bool>(e);
    saved_.notify_all();
    if (reportIt) {
      // Once per run of failures, outside the lock; the next save tries again.
      lock.unlock();
      logLine("bonnengeheugen opslaan mislukt: " + clipText(e.text()));
      lock.lock();
    }
  }
}

bool JobMemory::isPrinted(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  pruneLocked();
  return printedIds_.count(id) != 0;
}

std::size_t JobMemory::printedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  pruneLocked();
  return printed_.size();
}

std::size_t JobMemory::claimedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return claims_.size();
}

uint64_t JobMemory::saves() {
  std::lock_guard<std::mutex> lock(mu_);
  return saves_;
}

}  // namespace zd
