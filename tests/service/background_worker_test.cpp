// The discovery worker: jobs in order, a bounded queue, a job that repeats
// one already waiting is not queued twice, and with several threads a job
// that hangs holds only its own.
#include "service/background_worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// The worker's thread is never joined (it ends with the process), so each
// test's worker lives for the whole run.
class BackgroundWorkerTest : public ::testing::Test {
 protected:
  // Holds the worker in a first job until release().
  void holdWorker(BackgroundWorker& worker) {
    auto running = started_.get_future();
    ASSERT_TRUE(worker.post([this, gate = gate_.get_future().share()] {
      started_.set_value();
      gate.wait();
    }));
    running.wait();
  }
  void release() { gate_.set_value(); }
  std::function<void()> record(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex_);
      ran_.push_back(name);
    };
  }
  // Posts a last job and waits for it: everything posted before has run.
  std::vector<std::string> ranAfterDraining(BackgroundWorker& worker) {
    auto done = std::make_shared<std::promise<void>>();
    auto drained = done->get_future();
    // The queue may still be full of what was posted while the worker was
    // held; a refused post leaves nothing behind, so it is tried again.
    EXPECT_TRUE(testing::eventually([&] { return worker.post([done] { done->set_value(); }); }));
    EXPECT_EQ(drained.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mutex_);
    return ran_;
  }

  std::promise<void> started_;
  std::promise<void> gate_;
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

TEST_F(BackgroundWorkerTest, RepeatsOfAWaitingJobRunOnceAndTheQueueStaysBounded) {
  static BackgroundWorker& worker = *new BackgroundWorker(3);
  holdWorker(worker);
  EXPECT_TRUE(worker.post(record("answer of B"), "B"));
  EXPECT_TRUE(worker.post(record("answer of C"), "C"));
  // B's answer again (the next join's): the same work, already waiting.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(worker.post(record("answer of B again"), "B"));
  EXPECT_TRUE(worker.post(record("plain")));
  // Three waiting: a fourth distinct job is refused, a repeat still is not.
  EXPECT_FALSE(worker.post(record("answer of D"), "D"));
  EXPECT_TRUE(worker.post(record("answer of C again"), "C"));
  release();
  EXPECT_EQ(ranAfterDraining(worker),
            (std::vector<std::string>{"answer of B", "answer of C", "plain"}));

  // Once a job has started, the same key is new work again.
  EXPECT_TRUE(worker.post(record("answer of B later"), "B"));
  EXPECT_EQ(ranAfterDraining(worker).back(), "answer of B later");
}

TEST_F(BackgroundWorkerTest, AJobThatHangsHoldsOnlyItsOwnThread) {
  static BackgroundWorker& worker = *new BackgroundWorker(16, 2);
  holdWorker(worker);  // a connect to an address that never answers
  EXPECT_EQ(ranAfterDraining(worker), std::vector<std::string>{});
  EXPECT_TRUE(worker.post(record("answer of B"), "B"));
  EXPECT_EQ(ranAfterDraining(worker), std::vector<std::string>{"answer of B"});
  release();
}

}  // namespace
}  // namespace mirl
