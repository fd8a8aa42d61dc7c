#include "platform/budget/budget.hpp"

namespace corvane::platform::budget {
namespace {

// Holds admitted on this thread and not yet ended: a thread that holds memory takes more at
// once, since waiting behind others that wait for that very memory would never end.
thread_local int t_admitted = 0;

}  // namespace

size_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(next_ticket_ - serving_);
}

void MemoryBudget::Hold::Take(size_t bytes) {
  if (budget_ == nullptr) return;
  MemoryBudget& b = *budget_;
  std::unique_lock lock(b.mutex_);
  if (admitted_ || t_admitted > 0) {
    b.used_ += bytes;
    held_ += bytes;
    if (!admitted_) {
      admitted_ = true;
      on_thread_ = true;
      ++t_admitted;
    }
    return;
  }
  // One queue in the order of arrival: a large estimate is not passed by smaller ones forever.
  const uint64_t ticket = b.next_ticket_++;
  b.changed_.wait(
      lock, [&] { return ticket == b.serving_ && (b.used_ == 0 || b.used_ + bytes <= b.limit_); });
  b.used_ += bytes;
  held_ = bytes;
  admitted_ = true;
  on_thread_ = true;
  ++t_admitted;
  ++b.serving_;
  b.changed_.notify_all();
}

void MemoryBudget::Hold::LeaveThread() {
  if (!on_thread_) return;
  on_thread_ = false;
  --t_admitted;
}

MemoryBudget::Hold::~Hold() {
  if (budget_ == nullptr || !admitted_) return;
  LeaveThread();
  std::lock_guard lock(budget_->mutex_);
  budget_->used_ -= held_;
  budget_->changed_.notify_all();
}

}  // namespace corvane::platform::budget
