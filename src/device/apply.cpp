/*
 * Runs a callback on one thread with the latest submitted text. Submit overwrites a single pending
 * slot and counts up; Loop takes the slot together with the count so far, releases the lock while
 * the callback runs, then stores that count as done, which WaitIdle waits for.
 */
#include "device/apply.hpp"

namespace corvane::device {

// thread_ is declared last, so Loop starts with the other members already built.
ApplyWorker::ApplyWorker(Apply apply, std::chrono::milliseconds min_interval)
    : apply_(std::move(apply)), min_interval_(min_interval), thread_([this] { Loop(); }) {}

ApplyWorker::~ApplyWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ApplyWorker::Submit(std::string text) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(text);
    ++submitted_;
  }
  changed_.notify_all();
}

void ApplyWorker::WaitIdle() {
  std::unique_lock lock(mutex_);
  const uint64_t target = submitted_;
  changed_.wait(lock, [&] { return done_ >= target || stopping_; });
}

void ApplyWorker::Loop() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_start;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return pending_.has_value() || stopping_; });
    if (stopping_) return;
    if (last_start) {
      // Submissions meanwhile replace the pending text; the wait ends early only to stop.
      const Clock::time_point earliest = *last_start + min_interval_;
      changed_.wait_until(lock, earliest, [&] { return stopping_; });
      if (stopping_) return;
    }
    std::string text = std::move(*pending_);
    pending_.reset();
    // With three texts submitted by now, done_ becomes 3 after this apply; a fourth arriving
    // during it stays pending.
    const uint64_t covered = submitted_;
    last_start = Clock::now();
    lock.unlock();
    apply_(text);
    lock.lock();
    done_ = covered;
    changed_.notify_all();
  }
}

}  // namespace corvane::device
