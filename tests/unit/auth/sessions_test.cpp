#include "auth/sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  steady_clock::time_point now{};
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(SessionStoreTest, IdleTimeAndLifetimeEndASession) {
  FakeClock t;
  SessionStore store({.idle_timeout = 10s, .lifetime = 25s}, t.clock());
  auto [id, err] = store.Create();
  ASSERT_FALSE(err);
  EXPECT_EQ(id.size(), 43u);  // 256 bits

  // Each use restarts the idle time...
  for (int i = 0; i < 2; ++i) {
    t.now += 9s;
    EXPECT_TRUE(store.Use(id)) << i;
  }
  // ...but not the lifetime: 27 s after creation it is over although used 9 s ago.
  t.now += 9s;
  EXPECT_FALSE(store.Use(id));
  EXPECT_EQ(store.size(), 0u);

  auto [idle, idle_err] = store.Create();
  ASSERT_FALSE(idle_err);
  t.now += 10s;
  EXPECT_FALSE(store.Use(idle));
}

TEST(SessionStoreTest, OnlyIssuedIdsAreAccepted) {
  FakeClock t;
  SessionStore store({.idle_timeout = 60s, .lifetime = 3600s}, t.clock());
  auto [id, err] = store.Create();
  ASSERT_FALSE(err);
  std::string altered = id;
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  for (const std::string& other :
       {std::string(), altered, id.substr(1), id + "A", std::string(43, 'A')}) {
    EXPECT_FALSE(store.Use(other)) << other;
  }
  EXPECT_TRUE(store.Use(id));
  store.Remove(id);
  EXPECT_FALSE(store.Use(id));
}

TEST(SessionStoreTest, TheLeastRecentlyUsedSessionMakesRoom) {
  FakeClock t;
  SessionStore store({.idle_timeout = 3600s, .lifetime = 3600s, .max_sessions = 3}, t.clock());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    t.now += 1s;
    ids.push_back(store.Create().value);
  }
  t.now += 1s;
  ASSERT_TRUE(store.Use(ids[0]));  // now ids[1] is the least recently used
  t.now += 1s;
  auto [fourth, err] = store.Create();
  ASSERT_FALSE(err);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.Use(ids[0]));
  EXPECT_FALSE(store.Use(ids[1]));
  EXPECT_TRUE(store.Use(ids[2]));
  EXPECT_TRUE(store.Use(fourth));
}

TEST(LoginLimiterTest, FiveFailuresAMinuteThenAWaitUntilTheOldestLeaves) {
  FakeClock t;
  LoginLimiter limiter({.max_failures = 5, .window = 60s}, t.clock());
  const std::string a = "192.0.2.1";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(limiter.Begin(a), 0s) << i;
    limiter.End(a, LoginLimiter::Outcome::kFailed);
    t.now += 10s;
  }
  // Failures at 0, 10, 20, 30 and 40 s; now it is 50 s.
  EXPECT_EQ(limiter.Begin(a), 10s);
  t.now += 9500ms;
  EXPECT_EQ(limiter.Begin(a), 1s);  // rounded up, never 0
  // Another address is not affected.
  EXPECT_EQ(limiter.Begin("192.0.2.2"), 0s);
  t.now += 500ms;
  ASSERT_EQ(limiter.Begin(a), 0s);
  limiter.End(a, LoginLimiter::Outcome::kFailed);
  // Failures at 10 .. 40 and 60 s: the next one may come at 70 s.
  EXPECT_EQ(limiter.Begin(a), 10s);
}

TEST(LoginLimiterTest, SuccessClearsAndAttemptsInFlightCount) {
  FakeClock t;
  LoginLimiter limiter({.max_failures = 3, .window = 60s}, t.clock());
  const std::string a = "2001:db8::1";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(limiter.Begin(a), 0s);
    limiter.End(a, LoginLimiter::Outcome::kFailed);
  }
  ASSERT_EQ(limiter.Begin(a), 0s);
  limiter.End(a, LoginLimiter::Outcome::kSucceeded);
  // Three attempts at once: the third waits for the two running ones.
  ASSERT_EQ(limiter.Begin(a), 0s);
  ASSERT_EQ(limiter.Begin(a), 0s);
  ASSERT_EQ(limiter.Begin(a), 0s);
  EXPECT_EQ(limiter.Begin(a), 1s);
  // A body that could not be read is no failed attempt.
  limiter.End(a, LoginLimiter::Outcome::kNotTried);
  EXPECT_EQ(limiter.Begin(a), 0s);
}

TEST(LoginLimiterTest, TheAddressTableStaysBounded) {
  FakeClock t;
  LoginLimiter limiter({.max_failures = 1, .window = 60s, .max_addresses = 4}, t.clock());
  for (int i = 0; i < 10; ++i) {
    const std::string address = "198.51.100." + std::to_string(i);
    ASSERT_EQ(limiter.Begin(address), 0s);
    limiter.End(address, LoginLimiter::Outcome::kFailed);
    t.now += 1s;
  }
  // The most recent addresses are still limited; the oldest were forgotten to make room.
  EXPECT_GT(limiter.Begin("198.51.100.9"), 0s);
  EXPECT_EQ(limiter.Begin("198.51.100.0"), 0s);
}

}  // namespace
}  // namespace corvane::auth
