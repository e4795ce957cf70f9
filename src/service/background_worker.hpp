// One thread that runs jobs in the order they were posted, so that a slow
// job (a connect that waits for its peer) never holds up the caller. The
// queue is bounded; a job posted while it is full is refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace mirl {

class BackgroundWorker {
 public:
  explicit BackgroundWorker(std::size_t maxQueued) : maxQueued_(maxQueued) {
    // Never joined: like the other tasks of the node, it ends with the process.
    std::thread([this] { run(); }).detach();
  }
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // False when the queue is full (the job is dropped).
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (jobs_.size() >= maxQueued_) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

 private:
  void run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace mirl
