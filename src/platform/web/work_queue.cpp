/*
 * Passes work from TryPost through one deque to worker threads started on demand, with a single
 * mutex guarding the deque, the running count and the stop flag.
 */
#include "platform/web/work_queue.hpp"

#include <utility>

namespace corvane::platform::web {

WorkQueue::WorkQueue(size_t threads, size_t waiting)
    : threads_(threads == 0 ? 1 : threads), waiting_(waiting) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool WorkQueue::TryPost(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // With 2 threads and 3 waiting, a sixth unfinished item is refused.
    if (stopping_ || running_ + queue_.size() >= threads_ + waiting_) return false;
    queue_.push_back(std::move(work));
    // A process that never gets this kind of work starts none of its threads.
    if (workers_.size() < threads_ && workers_.size() < running_ + queue_.size()) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  wake_.notify_one();
  return true;
}

size_t WorkQueue::pending() const {
  std::lock_guard lock(mutex_);
  return running_ + queue_.size();
}

void WorkQueue::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping, so posted work is drained before a thread ends.
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    work();
    // Destroys what the work captured while the lock is not held.
    work = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace corvane::platform::web
