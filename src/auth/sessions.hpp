// Signed-in browser sessions, in memory only: a restart signs everyone out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace corvane::auth {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct SessionLimits {
  std::chrono::seconds idle_timeout{30 * 60};
  std::chrono::seconds lifetime{8 * 60 * 60};
  // The oldest session makes room for a new one beyond this.
  size_t max_sessions = 256;
};

class SessionStore {
 public:
  explicit SessionStore(SessionLimits limits, Clock clock = std::chrono::steady_clock::now);

  // A new session; the result is the cookie value (256 random bits, URL-safe Base64).
  Result<std::string> Create();
  // True for a session that exists and has neither been idle too long nor lived too long;
  // it then counts as used now.
  bool Use(std::string_view id);
  void Remove(std::string_view id);
  size_t size();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
  };
  bool Expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;

  SessionLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  // Keyed by the SHA-256 digest of the id: lookups compare digests, never the secret itself,
  // and the table holds nothing that could be sent back as a cookie.
  std::unordered_map<std::string, Entry> sessions_;
};

struct LoginLimits {
  // Failures allowed from one address within the window before attempts are refused.
  size_t max_failures = 5;
  std::chrono::seconds window{60};
  size_t max_addresses = 4096;
};

// Counts failed sign-ins per remote address over a sliding window.
class LoginLimiter {
 public:
  explicit LoginLimiter(LoginLimits limits = {}, Clock clock = std::chrono::steady_clock::now);

  // Reserves an attempt for the address: zero when it may go ahead, otherwise the wait
  // before the next attempt may be made (whole seconds, at least one). Every attempt that
  // goes ahead must be ended with End.
  std::chrono::seconds Begin(const std::string& address);
  enum class Outcome { kSucceeded, kFailed, kNotTried };
  void End(const std::string& address, Outcome outcome);

 private:
  struct Entry {
    std::vector<std::chrono::steady_clock::time_point> failures;  // oldest first
    size_t pending = 0;
  };
  void Prune(Entry& entry, std::chrono::steady_clock::time_point now) const;
  void MakeRoom(std::chrono::steady_clock::time_point now);

  LoginLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace corvane::auth
