// Threads that start jobs in the order they were posted, so that a slow job
// (a connect that waits for its peer) never holds up the caller, and with
// several threads holds up only its own: one unreachable address costs one
// thread its dial limit, not every job behind it. The queue is bounded; a
// job posted while it is full is refused. A job may carry a key: while a job
// of the same key waits, another is the same work and is not queued again (a
// network of N nodes sends each node the same node's answer once per join,
// N times, while one connect to it suffices).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "p2p/common/thread_name.hpp"

namespace mirl {

class BackgroundWorker {
 public:
  // With a `threadName`, thread i (from 1) is named "<threadName>-<i>".
  explicit BackgroundWorker(std::size_t maxQueued, std::size_t threads = 1,
                            std::string threadName = {})
      : maxQueued_(maxQueued) {
    // Never joined: like the other tasks of the node, they end with the process.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      std::string name = threadName.empty() ? "" : threadName + "-" + std::to_string(i + 1);
      std::thread([this, name = std::move(name)] {
        if (!name.empty()) p2p::nameThisThread(name);
        run();
      }).detach();
    }
  }
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // False when the queue is full (the job is dropped). True when the job is
  // queued, or when a job of the same non-empty key already waits.
  bool post(std::function<void()> job, std::string key = {}) {
    {
      std::lock_guard lock(mutex_);
      if (!key.empty() && waitingKeys_.contains(key)) return true;
      if (jobs_.size() >= maxQueued_) return false;
      if (!key.empty()) waitingKeys_.insert(key);
      jobs_.push_back({std::move(job), std::move(key)});
    }
    ready_.notify_one();
    return true;
  }

 private:
  void run() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // From here a job of this key is new work: what it reacts to may
        // have come after this one started.
        waitingKeys_.erase(job.key);
      }
      job.run();
    }
  }

  struct Job {
    std::function<void()> run;
    std::string key;
  };

  const std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::unordered_set<std::string> waitingKeys_;
};

}  // namespace mirl
