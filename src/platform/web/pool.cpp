#include "platform/web/pool.hpp"

#include <algorithm>

namespace corvane::platform::web {

ElasticPool::ElasticPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_timeout_(idle_timeout) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_ended_.wait(lock, [this] { return alive_ == 0; });
  std::vector<std::thread> threads = std::move(running_);
  lock.unlock();
  for (std::thread& t : threads) t.join();
}

void ElasticPool::Post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  // A waiting thread takes it; otherwise one more, up to the limit, and the rest queue.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (alive_ < max_threads_) {
    JoinEndedLocked();
    ++alive_;
    running_.emplace_back([this] { Work(); });
  } else {
    wake_.notify_one();
  }
}

size_t ElasticPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

// Threads that ended are joined by the next start, so none is left unjoined for long.
void ElasticPool::JoinEndedLocked() {
  for (std::thread::id id : ended_) {
    auto it = std::find_if(running_.begin(), running_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != running_.end()) {
      it->join();
      running_.erase(it);
    }
  }
  ended_.clear();
}

void ElasticPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_timeout_,
                                        [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // whatever it captured goes before the thread waits
    lock.lock();
  }
  --alive_;
  ended_.push_back(std::this_thread::get_id());
  all_ended_.notify_all();
}

}  // namespace corvane::platform::web
