// A pool of worker threads that grows on demand up to a limit and shrinks back: a thread is
// started when work arrives and none is free, and ends after it has waited a while for more.
// An idle process holds none of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::platform::web {

class ElasticPool {
 public:
  ElasticPool(size_t max_threads, std::chrono::milliseconds idle_timeout);
  // Waits for the work already posted, then for every thread to end.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Runs `work` on a pool thread, in the order posted.
  void Post(std::function<void()> work);

  // Threads alive now (tests, diagnostics).
  size_t threads() const;

 private:
  void Work();
  void JoinEndedLocked();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> running_;
  std::vector<std::thread::id> ended_;  // ended threads not yet joined
  size_t alive_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane::platform::web
