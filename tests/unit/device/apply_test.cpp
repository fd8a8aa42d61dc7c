#include "device/apply.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::device {
namespace {

using namespace std::chrono_literals;

// Records each apply; the first one can be held until released, so that a burst of
// submissions arrives while it runs.
class Recorder {
 public:
  void Apply(const std::string& text) {
    std::unique_lock lock(mutex_);
    applied_.push_back(text);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
  }
  void Hold() { hold_ = true; }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void WaitForApplies(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return applied_.size() >= n; });
  }
  std::vector<std::string> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> applied_;
  bool hold_ = false;
};

TEST(ApplyWorkerTest, BurstIsCoalescedIntoItsLastText) {
  for (auto interval : {0ms, 30ms}) {
    Recorder recorder;
    recorder.Hold();
    ApplyWorker worker([&](const std::string& t) { recorder.Apply(t); }, interval);
    worker.Submit("first");
    recorder.WaitForApplies(1);
    for (int i = 0; i < 100; ++i) worker.Submit("burst " + std::to_string(i));
    recorder.Release();
    worker.WaitIdle();
    EXPECT_EQ(recorder.applied(), (std::vector<std::string>{"first", "burst 99"}))
        << interval.count();

    // After a quiet spell a change is applied on its own.
    worker.Submit("later");
    worker.WaitIdle();
    EXPECT_EQ(recorder.applied().back(), "later");
    EXPECT_EQ(recorder.applied().size(), 3u);
  }
}

TEST(ApplyWorkerTest, WaitIdleWithNothingSubmittedReturns) {
  Recorder recorder;
  ApplyWorker worker([&](const std::string& t) { recorder.Apply(t); }, 0ms);
  worker.WaitIdle();
  EXPECT_TRUE(recorder.applied().empty());
}

// Stopping does not wait for a text still pending behind the interval.
TEST(ApplyWorkerTest, StopsWithATextPending) {
  Recorder recorder;
  {
    ApplyWorker worker([&](const std::string& t) { recorder.Apply(t); }, 1h);
    worker.Submit("a");
    recorder.WaitForApplies(1);
    worker.Submit("b");
  }
  EXPECT_EQ(recorder.applied(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace corvane::device
