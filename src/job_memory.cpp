#include "job_memory.h"

#include <fstream>
#include <sstream>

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
  std::string text;
  {
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (!in.bad()) text = ss.str();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  resetLocked(server);
  Json j;
  if (text.empty() || jsonParse(text, j) || !j.is_object()) return;
  auto s = j.find("server");
  auto list = j.find("printed");
  if (s == j.end() || !s->is_string() || s->get<std::string>() != server) return;
  if (list == j.end() || !list->is_array()) return;
  for (const auto& e : *list) {
    int64_t id = 0, at = 0;
    if (!e.is_array() || e.size() != 2 || !jsonInt(e[0], id) || !jsonInt(e[1], at)) {
      // A damaged list is no memory at all rather than half of one.
      printed_.clear();
      printedIds_.clear();
      return;
    }
    if (printedIds_.insert(id).second) printed_.push_back(Entry{id, at});
  }
  while (printed_.size() > maxCount_) {
    printedIds_.erase(printed_.front().id);
    printed_.pop_front();
  }
  pruneLocked();
}

void JobMemory::resetLocked(const std::string& server) {
  server_ = server;
  printed_.clear();
  printedIds_.clear();
  ++epoch_;
  ++changes_;
}

void JobMemory::pruneLocked() {
  const int64_t oldest = now_() - maxAge_;
  while (!printed_.empty() && printed_.front().at < oldest) {
    printedIds_.erase(printed_.front().id);
    printed_.pop_front();
  }
}

std::string JobMemory::encodeLocked() const {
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
  persist(lock, changes_);
}

void JobMemory::persist(std::unique_lock<std::mutex>& lock, uint64_t upTo) {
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
    onDisk_ = covers;
    ++saves_;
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
