// A one-slot event without data: the console fills it when its input ends,
// the supervisor waits on it. Filling never blocks; a second fill is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mirl {

class DoneSignal {
 public:
  void fill() {
    {
      std::lock_guard lock(mutex_);
      filled_ = true;
    }
    changed_.notify_all();
  }
  // Waits up to `limit`; true once filled.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return filled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool filled_ = false;
};

}  // namespace mirl
