// A memory budget shared by the work that runs at once: each piece of work holds its estimate
// of the memory it needs, and waits, in the order it asked, until that fits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace corvane::platform::budget {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit_bytes) : limit_(limit_bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t limit() const { return limit_; }
  // What the holds take together now.
  size_t used() const;
  // First takes waiting for their turn or for room.
  size_t waiting() const;

  // What one piece of work holds; everything is given back when it ends.
  class Hold {
   public:
    // A hold on no budget never waits and holds nothing (work that runs alone, tests).
    explicit Hold(MemoryBudget* budget) : budget_(budget) {}
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Takes `bytes` more. The first take waits until it fits under the limit beside what the
    // others hold (an estimate larger than the whole budget waits until nothing else is held,
    // then runs alone); later takes never wait, so work that holds memory is never stopped
    // halfway by work that holds none.
    void Take(size_t bytes);
    size_t held() const { return held_; }
    // For a hold that outlives its work on this thread (an answer still to be written): it
    // keeps what it holds, but this thread's later takes wait their turn again.
    void LeaveThread();

   private:
    MemoryBudget* budget_;
    size_t held_ = 0;
    bool admitted_ = false;
    bool on_thread_ = false;  // counted in this thread's admitted holds
  };

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t used_ = 0;
  uint64_t next_ticket_ = 0;  // given to each first take, in the order they come
  uint64_t serving_ = 0;      // the ticket whose turn it is
};

}  // namespace corvane::platform::budget
