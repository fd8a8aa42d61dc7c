/*
 * Holds signed-in sessions and recent failed sign-ins in memory, timing both through a clock
 * passed in. A session passes from Create through repeated Use calls until it expires, is removed
 * or is pushed out by newer ones. LoginLimiter pairs each Begin that returns zero with one End,
 * which turns the reserved attempt into a failure, a cleared record or nothing. Each class guards
 * its table with its own mutex.
 */
#include "auth/sessions.hpp"

#include <algorithm>

#include "platform/crypto/secret.hpp"

namespace corvane::auth {
namespace {

namespace crypto = platform::crypto;
using std::chrono::steady_clock;

// With 32 bytes the length below is (32 * 4 + 2) / 3 = 43 characters, and Use turns away any other
// length before hashing.
constexpr size_t kSessionBytes = 32;
// Base64 of kSessionBytes without padding.
constexpr size_t kSessionIdLength = (kSessionBytes * 4 + 2) / 3;

}  // namespace

SessionStore::SessionStore(SessionLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {}

// Reaching a limit exactly already counts as expired. Use moves only last_used, so with the
// defaults a session in constant use still ends 8 hours after its creation.
bool SessionStore::Expired(const Entry& entry, steady_clock::time_point now) const {
  return now - entry.last_used >= limits_.idle_timeout || now - entry.created >= limits_.lifetime;
}

Result<std::string> SessionStore::Create() {
  auto [id, err] = crypto::RandomToken(kSessionBytes);
  if (err) return {{}, err};
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& item) { return Expired(item.second, now); });
  // The check for an empty table ends the loop when max_sessions is 0, where min_element would
  // return end() and erasing that is undefined.
  while (sessions_.size() >= limits_.max_sessions && !sessions_.empty()) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    sessions_.erase(oldest);
  }
  sessions_[crypto::Sha256(id)] = Entry{now, now};
  return {std::move(id), {}};
}

bool SessionStore::Use(std::string_view id) {
  if (id.size() != kSessionIdLength) return false;
  const std::string digest = crypto::Sha256(id);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(digest);
  if (it == sessions_.end()) return false;
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return false;
  }
  it->second.last_used = now;
  return true;
}

void SessionStore::Remove(std::string_view id) {
  const std::string digest = crypto::Sha256(id);
  std::lock_guard lock(mutex_);
  sessions_.erase(digest);
}

size_t SessionStore::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

LoginLimiter::LoginLimiter(LoginLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {}

void LoginLimiter::Prune(Entry& entry, steady_clock::time_point now) const {
  std::erase_if(entry.failures,
                [&](steady_clock::time_point t) { return now - t >= limits_.window; });
}

void LoginLimiter::MakeRoom(steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Prune(it->second, now);
    it =
        it->second.failures.empty() && it->second.pending == 0 ? entries_.erase(it) : std::next(it);
  }
  // Still full: forget the address whose last failure is oldest, never one mid-attempt.
  while (entries_.size() >= limits_.max_addresses) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.pending != 0) continue;
      // back() needs a non-empty list: the first loop erased the entries with neither failures nor
      // pending attempts, and those with pending ones were skipped above.
      if (victim == entries_.end() || it->second.failures.back() < victim->second.failures.back()) {
        victim = it;
      }
    }
    // Every entry left has an attempt running, so the table may grow past max_addresses rather
    // than lose a reservation.
    if (victim == entries_.end()) break;
    entries_.erase(victim);
  }
}

std::chrono::seconds LoginLimiter::Begin(const std::string& address) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= limits_.max_addresses) MakeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  Prune(entry, now);
  // Attempts still running count as failures until they end, so that parallel attempts
  // cannot slip past the limit.
  if (entry.failures.size() + entry.pending >= limits_.max_failures) {
    // Running attempts make up the count here, and when they will end is unknown, so the caller is
    // told to retry in a second.
    if (entry.failures.size() < limits_.max_failures) return std::chrono::seconds(1);
    // The attempt may go ahead once the failure that opens the window has left it.
    const auto& opening = entry.failures[entry.failures.size() - limits_.max_failures];
    // With a 60 s window and an opening failure 12.4 s old, 47.6 s remain, which is rounded up to
    // 48 so that the caller does not return too early.
    const auto wait = limits_.window - (now - opening);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
  }
  ++entry.pending;
  return std::chrono::seconds(0);
}

void LoginLimiter::End(const std::string& address, Outcome outcome) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // Call End only after Begin returned zero: after a refusal it would release the place of another
  // attempt from the same address.
  if (entry.pending > 0) --entry.pending;
  if (outcome == Outcome::kFailed) entry.failures.push_back(now);
  if (outcome == Outcome::kSucceeded) entry.failures.clear();
  if (entry.failures.empty() && entry.pending == 0) entries_.erase(it);
}

}  // namespace corvane::auth
