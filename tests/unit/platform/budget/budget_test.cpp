// The memory budget: work waits until its estimate fits, in the order it asked, and work that
// already holds memory never waits again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/budget/budget.hpp"

namespace corvane::platform::budget {
namespace {

using Hold = MemoryBudget::Hold;

// Polls until `done` holds; fails after a generous time instead of hanging.
template <typename Done>
bool WaitUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(MemoryBudgetTest, HoldsAddUpAndComeBack) {
  MemoryBudget budget(100);
  {
    Hold a(&budget);
    a.Take(60);
    Hold b(&budget);
    b.Take(40);
    EXPECT_EQ(budget.used(), 100u);
    // Taking more once admitted never waits, even past the limit.
    a.Take(30);
    EXPECT_EQ(budget.used(), 130u);
    EXPECT_EQ(a.held(), 90u);
  }
  EXPECT_EQ(budget.used(), 0u);
  Hold none(nullptr);
  none.Take(1000);
  EXPECT_EQ(none.held(), 0u);
}

TEST(MemoryBudgetTest, WaitsInOrderUntilItFits) {
  MemoryBudget budget(100);
  auto first = std::make_unique<Hold>(&budget);
  first->Take(80);

  // A large estimate queues first, a small one after it: the small one must not pass it,
  // though it would fit at once.
  std::mutex order_mutex;
  std::vector<int> order;
  std::thread large([&] {
    Hold h(&budget);
    h.Take(150);  // more than the whole budget: runs alone
    std::lock_guard lock(order_mutex);
    order.push_back(150);
  });
  ASSERT_TRUE(WaitUntil([&] { return budget.waiting() == 1; }));
  std::thread small([&] {
    Hold h(&budget);
    h.Take(10);
    std::lock_guard lock(order_mutex);
    order.push_back(10);
  });
  ASSERT_TRUE(WaitUntil([&] { return budget.waiting() == 2; }));
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  first.reset();
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{150, 10}));
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudgetTest, AThreadThatHoldsNeverWaitsForItself) {
  MemoryBudget budget(100);
  Hold outer(&budget);
  outer.Take(100);
  // A second hold on the same thread (work nested in work) takes at once.
  Hold inner(&budget);
  inner.Take(50);
  EXPECT_EQ(budget.used(), 150u);
}

TEST(MemoryBudgetTest, AHoldHandedToAnotherThreadStaysCountedButNoLongerAdmitsItsOwn) {
  MemoryBudget budget(100);
  std::shared_ptr<Hold> answer;
  std::atomic<bool> handed{false};
  std::atomic<bool> admitted{false};
  // A worker builds an answer, hands its hold on, then starts other work: that work waits for
  // room like any other, instead of passing as if the worker still held memory.
  std::thread worker([&] {
    auto hold = std::make_shared<Hold>(&budget);
    hold->Take(100);
    hold->LeaveThread();
    answer = std::move(hold);
    handed = true;
    Hold next(&budget);
    next.Take(10);
    admitted = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return handed && budget.waiting() == 1; }));
  EXPECT_FALSE(admitted);
  EXPECT_EQ(budget.used(), 100u);
  answer.reset();  // written, on another thread than the one that took it
  worker.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace corvane::platform::budget
