// Access control over the HTTP routes: who is calling (a session cookie or an API token),
// whether that caller may use a route, and the session routes that sign in and out.
#pragma once

#include <chrono>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "auth/access.hpp"
#include "auth/sessions.hpp"
#include "auth/settings.hpp"
#include "auth/tokens.hpp"
#include "platform/web/web.hpp"

namespace corvane::auth {

inline constexpr std::string_view kSessionCookie = "corvane_session";

class AccessControl {
 public:
  // `tokens` must outlive this object.
  AccessControl(const Settings& settings, TokenFile& tokens,
                Clock clock = std::chrono::steady_clock::now);

  // Protects a route: 401 (with "WWW-Authenticate: Bearer") without a valid session or token,
  // 403 for a read-only token on a route that changes something, and 403 for a change asked
  // by a page of another origin, all before the handler runs.
  Guard guard();

  // Whether the request carries a valid session or token, from its headers alone; what the
  // caller may do is still the routes' decision.
  bool Authenticated(const platform::web::Request& request);

  // The session routes: GET says whether access control is on and the caller signed in,
  // POST {"password": "..."} signs in, DELETE signs out.
  void ReadSession(platform::web::Context& c);
  void SignIn(platform::web::Context& c);
  void SignOut(platform::web::Context& c);

 private:
  enum class Caller { kNobody, kBadToken, kSession, kAdminToken, kReadToken };
  Caller Identify(const platform::web::Request& request);
  bool FromTrustedOrigin(const platform::web::Request& request) const;
  std::string CookieAttributes() const;

  std::string password_hash_;
  bool secure_cookie_;
  std::vector<std::string> listed_origins_;
  TokenFile& tokens_;
  SessionStore sessions_;
  LoginLimiter limiter_;
  // Each verification holds the hash's memory (32 MiB with the default parameters): two at
  // a time bound what concurrent sign-ins can take.
  std::counting_semaphore<2> verifications_{2};
};

// The answer to a request without valid credentials: 401 with "WWW-Authenticate: Bearer".
void Unauthorized(platform::web::Context& c);

// Registers GET, POST and DELETE on /api/v1.0/session. Without access control (nullptr) each
// answers {"enabled":false,"signedIn":false}.
void ApplySessionRoutes(platform::web::Engine& engine, AccessControl* access);

}  // namespace corvane::auth
