// Access control over the HTTP routes: who is calling (a session cookie or an API token),
// whether that caller may use a route, and the session routes that sign in and out.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/access.hpp"
#include "auth/sessions.hpp"
#include "auth/settings.hpp"
#include "auth/tokens.hpp"
#include "platform/budget/budget.hpp"
#include "platform/web/web.hpp"
#include "platform/web/work_queue.hpp"

namespace corvane::auth {

inline constexpr std::string_view kSessionCookie = "corvane_session";

// How many sign-ins verify at once (each holds the hash's memory, 32 MiB with the default
// parameters) and how many more may wait for their turn; beyond that a sign-in is answered
// 429 at once.
inline constexpr size_t kVerifyingAtOnce = 2;
inline constexpr size_t kVerificationsWaiting = 16;

class AccessControl {
 public:
  // `tokens` (and `budget`, when given: what each verification holds is taken from it) must
  // outlive this object.
  AccessControl(const Settings& settings, TokenFile& tokens,
                Clock clock = std::chrono::steady_clock::now,
                platform::budget::MemoryBudget* budget = nullptr);

  // Whether the request may use a route that needs `access`, from its head alone (method,
  // path and headers; the body is not looked at, so this may run before it is read):
  // nullopt, or the refusal: 401 without a valid session or token; 403 for a read-only token
  // on a route that changes something, for a change asked by a page of another origin, and
  // for a session cookie that another site's page sent along (Sec-Fetch-Site same-site or
  // cross-site) unless its Origin is listed.
  std::optional<Refusal> Check(Access access, const platform::web::Request& head);

  // Check before the handler; a refusal is answered with Refuse and the handler never runs.
  Guard guard();

  // The session routes: GET says whether access control is on and the caller signed in,
  // POST {"password": "..."} signs in, DELETE signs out. Sign-ins run on `sign_in_queue()`.
  void ReadSession(platform::web::Context& c);
  void SignIn(platform::web::Context& c);
  void SignOut(platform::web::Context& c);
  // Where sign-ins wait for their verification, and the answer when too many wait.
  platform::web::Queued SignInQueue();

  // The address a request comes from: the connection's peer, or, when that is a trusted
  // proxy, the rightmost hop of X-Forwarded-For that is not one.
  std::string ClientOf(const platform::web::Request& request) const;

 private:
  enum class Caller { kNobody, kBadToken, kSession, kAdminToken, kReadToken };
  Caller Identify(const platform::web::Request& request);
  bool FromTrustedOrigin(const platform::web::Request& request) const;
  bool SentByAnotherSite(const platform::web::Request& request) const;
  std::string CookieAttributes() const;

  std::string password_hash_;
  size_t verification_bytes_ = 0;
  bool secure_cookie_;
  std::vector<std::string> listed_origins_;
  std::vector<platform::net::Prefix> trusted_proxies_;
  TokenFile& tokens_;
  SessionStore sessions_;
  LoginLimiter limiter_;
  platform::budget::MemoryBudget* budget_;
  platform::web::WorkQueue verifications_{kVerifyingAtOnce, kVerificationsWaiting};
};

// The key under which failed sign-ins are counted: the address, or for IPv6 its /64 (one
// host commonly holds a whole /64).
std::string SignInLimitKey(std::string_view address);

}  // namespace corvane::auth
