// A queue of its own for one kind of work: a fixed number of threads and a bounded wait.
// Work waiting in it holds no thread; work beyond the bound is refused at once, so that its
// caller can answer "busy" instead of waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::platform::web {

class WorkQueue {
 public:
  // `threads` run the work, at most `waiting` more wait for one of them.
  WorkQueue(size_t threads, size_t waiting);
  // Runs what was posted, then ends the threads.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues `work`, in the order posted; false (and `work` dropped) when the queue is full.
  bool TryPost(std::function<void()> work);

  // Work running or waiting now (tests, diagnostics).
  size_t pending() const;

 private:
  void Work();

  const size_t threads_;
  const size_t waiting_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // started on the first post
};

}  // namespace corvane::platform::web
