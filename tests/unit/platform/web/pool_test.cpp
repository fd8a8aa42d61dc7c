// The elastic pool: threads start when work arrives and none is free, never more than the
// limit, run work in the order posted, and end once idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/web/pool.hpp"

namespace corvane::platform::web {
namespace {

using namespace std::chrono_literals;

template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds patience = 10s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ElasticPoolTest, GrowsToTheLimitThenShrinksToNothing) {
  ElasticPool pool(3, 100ms);
  EXPECT_EQ(pool.threads(), 0u);

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.Post([&] {
      ++running;
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return done == 5; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.threads() == 0; }));

  // And grows again for the next burst.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

TEST(ElasticPoolTest, OneThreadRunsWorkInTheOrderPosted) {
  std::vector<int> order;
  {
    ElasticPool pool(1, 1s);
    for (int i = 0; i < 100; ++i) pool.Post([&order, i] { order.push_back(i); });
  }  // the destructor waits for the work posted
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace corvane::platform::web
