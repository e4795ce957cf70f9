// A one-slot event without data: the console fills it when its input ends,
// the supervisor waits on it. Filling never blocks; a second fill is dropped.
// A signal handler may wake the waiter (wakeFromSignal) without filling it,
// so the supervisor sleeps until something happens instead of looking again
// and again.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cerrno>

namespace mirl {

class DoneSignal {
 public:
  DoneSignal() { ::sem_init(&wake_, 0, 0); }
  ~DoneSignal() { ::sem_destroy(&wake_); }
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  void fill() {
    if (!filled_.exchange(true)) ::sem_post(&wake_);
  }
  bool filled() const { return filled_.load(); }
  // Async-signal-safe (sem_post and a lock-free atomic only).
  void wakeFromSignal() { ::sem_post(&wake_); }
  // Returns once filled or woken; the caller looks at what happened. A
  // wake-up that came before the call is not lost: it returns at once.
  void wait() {
    while (::sem_wait(&wake_) == -1 && errno == EINTR) {
    }
  }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free);
  sem_t wake_;
  std::atomic<bool> filled_{false};
};

}  // namespace mirl
