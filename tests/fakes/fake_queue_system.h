// A fake print system for the queue service's tests: the queues it lists and
// checks are set by the test, it can be down, slow, or refuse jobs, and it
// records every job handed to it and every state check.
// Thread-safe: the service calls it from its threads while the test scripts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queues.h"

namespace zd::fakes {

class FakeQueueSystem : public QueueSystem {
 public:
  struct Job {
    std::string queue;
    std::string title;
    std::string data;
  };

  // What list() returns and check() looks up.
  void setQueues(std::vector<QueueInfo> queues) {
    std::lock_guard<std::mutex> lock(mu_);
    queues_ = std::move(queues);
  }
  // A queue with a description, ready.
  static QueueInfo queue(std::string name, std::string info = "") {
    QueueInfo q;
    q.name = std::move(name);
    q.info = std::move(info);
    return q;
  }
  // No print system: list() and check() fail.
  void setDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }
  // submit() fails with this reason (empty: it takes jobs).
  void refuseJobs(std::string reason) {
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = std::move(reason);
  }
  // check() takes this long; longer than its budget it fails when the budget ends.
  void setCheckDelay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    checkDelay_ = d;
  }

  std::vector<Job> jobs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_;
  }
  // How many jobs it took (without copying them).
  std::size_t jobCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_.size();
  }
  std::size_t checks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return checks_;
  }
  std::size_t lists() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lists_;
  }
  bool waitForChecks(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return checks_ >= n; });
  }

  Error list(std::vector<QueueInfo>& out) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lists_;
    if (down_) return Error::plain("printsysteem niet bereikbaar");
    out = queues_;
    return {};
  }

  Error check(const std::string& name, std::chrono::milliseconds budget, QueueInfo& out) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu_);
      delay = checkDelay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(std::min(delay, budget));
    std::lock_guard<std::mutex> lock(mu_);
    ++checks_;
    cv_.notify_all();
    if (down_) return Error::plain("printsysteem niet bereikbaar");
    if (delay > budget) return Error::plain("geen antwoord op tijd");
    for (const QueueInfo& q : queues_) {
      if (q.name == name) {
        out = q;
        return {};
      }
    }
    return Error::plain("printer " + name + " bestaat niet meer");
  }

  Error submit(const std::string& name, const std::string& title, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!refusal_.empty()) return Error::plain(refusal_);
    jobs_.push_back(Job{name, title, std::string(data)});
    cv_.notify_all();
    return {};
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<QueueInfo> queues_;
  bool down_ = false;
  std::string refusal_;
  std::chrono::milliseconds checkDelay_{0};
  std::vector<Job> jobs_;
  std::size_t checks_ = 0;
  std::size_t lists_ = 0;
};

}  // namespace zd::fakes
