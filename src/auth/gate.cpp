/*
 * Decides who is calling over HTTP and whether a route may run for them, and signs browsers in and
 * out with a session cookie. The wrapper from guard() runs Check before a handler; Check weighs
 * the Origin, the caller found by Identify and the browser's Sec-Fetch-Site header. SignIn goes
 * from the failure limiter through password parsing and Argon2 verification to a new session. Once
 * the limiter's Begin lets an attempt through, each way out of SignIn reports its outcome with
 * End. Sessions, limiter and verification queue belong to one AccessControl and are shared by its
 * requests.
 */
#include "auth/gate.hpp"

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include "auth/origin.hpp"
#include "platform/argon2/argon2.hpp"
#include "platform/ascii.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/net.hpp"

namespace corvane::auth {
namespace {

namespace log = platform::log;
namespace web = platform::web;

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The values of every cookie of that name in the request's Cookie headers.
std::vector<std::string_view> CookieValues(const web::Request& request, std::string_view name) {
  // The views point into the request's headers and must not outlive them. Repeated names are all
  // kept, in order, since a browser may hold several cookies of one name.
  std::vector<std::string_view> values;
  for (const web::Header& header : request.headers) {
    if (!platform::EqualsIgnoringAsciiCase(header.name, "Cookie")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const size_t semicolon = rest.find(';');
      const std::string_view pair = TrimSpaces(rest.substr(0, semicolon));
      // Only the first equals sign splits the pair, so a value may itself contain one. A pair
      // without any is skipped.
      const size_t equals = pair.find('=');
      if (equals != std::string_view::npos && TrimSpaces(pair.substr(0, equals)) == name) {
        values.push_back(TrimSpaces(pair.substr(equals + 1)));
      }
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return values;
}

constexpr Refusal kUnauthorized{401, "unauthorized", "sign in or send an API token"};
constexpr Refusal kForeignOrigin{403, "forbidden-origin",
                                 "a page of another origin may not change anything here"};
constexpr Refusal kAnotherSite{403, "forbidden-site",
                               "a page of another site sent this request with the session"};
constexpr Refusal kReadOnly{403, "read-only", "this API token may only read"};
constexpr Refusal kUndecodable{422, "undecodable", "expected {\"password\": \"...\"}"};
constexpr Refusal kWrongPassword{401, "wrong-password", "wrong password"};
constexpr Refusal kInternal{500, "internal", "the sign-in could not be completed"};
// Long enough for the queue ahead to drain at tens of milliseconds per verification.
constexpr Refusal kBusy{429, "busy", "too many sign-ins at once", 1};

// An X-Forwarded-For hop: an address, possibly in brackets or with a port; nullopt for
// anything else.
std::optional<platform::net::Address> HopAddress(std::string_view hop) {
  hop = TrimSpaces(hop);
  if (hop.starts_with('[')) {
    const size_t close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:443" has its closing bracket at index 4, so the three characters "::1" remain.
    // Whatever follows the bracket is ignored.
    hop = hop.substr(1, close - 1);
  } else if (hop.find(':') == hop.rfind(':') && hop.find('.') != std::string_view::npos) {
    // With no colon both searches give npos and the hop stays whole. A bare IPv6 address has at
    // least two colons, so it skips this branch and keeps them.
    hop = hop.substr(0, hop.find(':'));  // a.b.c.d:port
  }
  return platform::net::ParseAddress(hop);
}

// The password of a {"password": "..."} body; nullopt for any other body. The reason is not
// told: a decoder's message could quote the text.
std::optional<std::string> BindPassword(std::string_view body) {
  auto [value, err] = platform::json::ParseFirst(body);
  if (err) return std::nullopt;
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* password = object->if_contains("password");
  // A body such as {} counts as an empty password and goes on to verification, while a password
  // that is not a string, null included, makes the body undecodable.
  if (password == nullptr) return std::string();
  const auto* text = password->if_string();
  if (text == nullptr) return std::nullopt;
  std::string out(text->data(), text->size());
  // The parsed document holds its own copy of the password, which is overwritten before the
  // document is freed. The caller does the same for the request body and the returned string.
  OPENSSL_cleanse(const_cast<char*>(text->data()), text->size());
  return out;
}

void Cleanse(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace

std::string_view AccessName(Access access) {
  switch (access) {
    case Access::kPublic:
      return "public";
    case Access::kRead:
      return "read";
    case Access::kAdmin:
      return "admin";
  }
  return "admin";
}

void Refuse(web::Context& c, const Refusal& refusal) {
  web::Response& response = c.response();
  // HTTP requires a challenge with a 401, so a wrong password gets this header too.
  if (refusal.status == 401) response.SetHeader("WWW-Authenticate", "Bearer");
  if (refusal.retry_after > 0)
    response.SetHeader("Retry-After", std::to_string(refusal.retry_after));
  response.SetHeader("X-Corvane-Error-Kind", refusal.kind);
  response.SetHeader("X-Corvane-Error", refusal.reason);
  c.Status(refusal.status);
}

std::string SignInLimitKey(std::string_view address) {
  auto parsed = platform::net::ParseAddress(address);
  // IPv4 addresses and text that does not parse are used as they stand. IPv4-mapped addresses must
  // not reach the masking below: their first 8 bytes are all zero, so every one of them would
  // share a single key.
  if (!parsed || parsed->IsV4() || parsed->IsV4Mapped()) return std::string(address);
  // Clearing the last 8 of the 16 bytes keeps the /64 prefix, so a host that moves to another
  // address within it does not start with a fresh count.
  for (size_t i = 8; i < 16; ++i) parsed->bytes[i] = 0;
  return platform::net::FormatAddress(*parsed) + "/64";
}

AccessControl::AccessControl(const Settings& settings, TokenFile& tokens, Clock clock,
                             platform::budget::MemoryBudget* budget)
    : password_hash_(settings.password_hash),
      secure_cookie_(settings.behind_https),
      listed_origins_(settings.allowed_origins.value_or(std::vector<std::string>{})),
      trusted_proxies_(settings.trusted_proxies),
      tokens_(tokens),
      sessions_(SessionLimits{.idle_timeout = settings.idle_timeout, .lifetime = settings.lifetime},
                clock),
      limiter_(LoginLimits{}, clock),
      budget_(budget) {
  // The hash states its own memory cost in KiB: 32768 KiB shifted left by 10 is 33554432 bytes, or
  // 32 MiB. Widening to size_t comes before the shift so that it is done at full width. If the
  // hash does not parse, the figure stays 0.
  if (auto [params, err] = platform::argon2::Parse(password_hash_); !err) {
    verification_bytes_ = size_t{params.memory_kib} << 10;
  }
}

bool AccessControl::FromTrustedOrigin(const web::Request& request) const {
  return OriginTrusted(request.GetHeader("Origin"), request.GetHeader("Host"), listed_origins_);
}

bool AccessControl::SentByAnotherSite(const web::Request& request) const {
  // Ports of one host are one site: SameSite does not keep the cookie from a page on another
  // port, so the browser's own word on where the request comes from decides. Requests without
  // the header (scripts, older browsers) are judged by the other checks alone.
  const std::string_view site = TrimSpaces(request.GetHeader("Sec-Fetch-Site"));
  // Values such as "same-origin" and "none", and a missing header, end here as not foreign.
  if (!platform::EqualsIgnoringAsciiCase(site, "same-site") &&
      !platform::EqualsIgnoringAsciiCase(site, "cross-site")) {
    return false;
  }
  const std::string_view origin = request.GetHeader("Origin");
  for (const std::string& entry : listed_origins_) {
    // A listed origin is exempt even though its browser reports another site. A request without an
    // Origin cannot claim the exemption.
    if (!origin.empty() && platform::EqualsIgnoringAsciiCase(entry, origin)) return false;
  }
  return true;
}

std::string AccessControl::ClientOf(const web::Request& request) const {
  auto trusted = [this](const platform::net::Address& address) {
    for (const platform::net::Prefix& range : trusted_proxies_) {
      if (InRange(range, address)) return true;
    }
    return false;
  };
  const auto peer = platform::net::ParseAddress(request.remote_address);
  // Any client can write X-Forwarded-For, so it is read only when the direct peer is a trusted
  // proxy.
  if (trusted_proxies_.empty() || !peer || !trusted(*peer)) return request.remote_address;
  // Every X-Forwarded-For header in order, as one list; each proxy appends its peer.
  std::vector<std::string_view> hops;
  for (const web::Header& header : request.headers) {
    if (!platform::EqualsIgnoringAsciiCase(header.name, "X-Forwarded-For")) continue;
    std::string_view rest = header.value;
    for (;;) {
      const size_t comma = rest.find(',');
      hops.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // From the right, past the trusted proxies: the first hop that none of them is. A hop that
  // is no address ends the walk at the last trusted one before it.
  platform::net::Address client = *peer;
  // With proxies P1 and P2 trusted, peer P1 and the list "X, C, P2", the walk passes P2 and stops
  // at C. X is merely what the client claimed, so it is never reached. If all hops are trusted,
  // the leftmost one is the result.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = HopAddress(*hop);
    if (!address) break;
    client = *address;
    if (!trusted(*address)) break;
  }
  return platform::net::FormatAddress(client);
}

AccessControl::Caller AccessControl::Identify(const web::Request& request) {
  if (request.HasHeader("Authorization")) {
    // A request that offers a token stands or falls with it, whatever cookie it carries.
    const std::string_view value = TrimSpaces(request.GetHeader("Authorization"));
    constexpr std::string_view kScheme = "Bearer ";
    // The value is already trimmed, so being longer than "Bearer " means at least one character of
    // token follows. The scheme matches in any letter case.
    if (value.size() <= kScheme.size() ||
        !platform::EqualsIgnoringAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
      return Caller::kBadToken;
    }
    const std::string_view token = TrimSpaces(value.substr(kScheme.size()));
    const auto scope = tokens_.Check(token);
    if (!scope) return Caller::kBadToken;
    return *scope == Scope::kAdmin ? Caller::kAdminToken : Caller::kReadToken;
  }
  // Each cookie of that name is tried, so a stale one sent first does not hide a live session
  // behind it.
  for (std::string_view id : CookieValues(request, kSessionCookie)) {
    if (sessions_.Use(id)) return Caller::kSession;
  }
  return Caller::kNobody;
}

std::optional<Refusal> AccessControl::Check(Access access, const web::Request& head) {
  if (access == Access::kPublic) return std::nullopt;
  // An admin route counts as a change even for GET, so it gets the origin check and is closed to
  // read-only tokens.
  const bool changes = access == Access::kAdmin || (head.method != "GET" && head.method != "HEAD");
  // A browser sends the session cookie to every port of its host; a change that another
  // page asks for must not ride on it.
  if (changes && !FromTrustedOrigin(head)) return kForeignOrigin;
  const Caller caller = Identify(head);
  if (caller == Caller::kNobody || caller == Caller::kBadToken) return kUnauthorized;
  // Only sessions are tested here: a browser attaches a cookie by itself, whereas a token has to
  // be put into the request on purpose.
  if (caller == Caller::kSession && SentByAnotherSite(head)) return kAnotherSite;
  if (changes && caller == Caller::kReadToken) return kReadOnly;
  return std::nullopt;
}

Guard AccessControl::guard() {
  return [this](Access access, web::Handler next) -> web::Handler {
    if (access == Access::kPublic) return next;
    // The handler captures this, so the AccessControl must outlive the routes it guards.
    return [this, access, next = std::move(next)](web::Context& c) {
      if (const auto refusal = Check(access, c.request())) return Refuse(c, *refusal);
      next(c);
    };
  };
}

std::string AccessControl::CookieAttributes() const {
  std::string attributes = "; Path=/; HttpOnly; SameSite=Strict";
  // Browsers do not send a Secure cookie over plain HTTP to an ordinary host, so the attribute
  // depends on the service being behind HTTPS.
  if (secure_cookie_) attributes += "; Secure";
  return attributes;
}

void AccessControl::ReadSession(web::Context& c) {
  // A bad token reports signedIn false with status 200, even when a valid session cookie came
  // along, because Identify lets the token decide alone.
  const Caller caller = Identify(c.request());
  const bool signed_in =
      caller == Caller::kSession || caller == Caller::kAdminToken || caller == Caller::kReadToken;
  c.Json(200, signed_in ? R"({"enabled":true,"signedIn":true})"
                        : R"({"enabled":true,"signedIn":false})");
}

web::Queued AccessControl::SignInQueue() {
  // This answer is given instead of running SignIn, so the limiter neither sees nor counts the
  // attempt.
  return {.queue = &verifications_, .refusal = [](web::Context& c) {
            log::Error("too many sign-ins at once",
                       {{"client", c.request().remote_address},
                        {"retry_after", std::to_string(kBusy.retry_after)}});
            Refuse(c, kBusy);
          }};
}

void AccessControl::SignIn(web::Context& c) {
  web::Request& request = c.request();
  // Tested before the limiter, so a foreign page cannot use up the visitor's sign-in attempts.
  if (!FromTrustedOrigin(request)) return Refuse(c, kForeignOrigin);
  const std::string client = ClientOf(request);
  const std::string key = SignInLimitKey(client);

  // Zero means the attempt may go ahead and now owes one End under the same key. A positive wait
  // returns without calling End.
  const std::chrono::seconds wait = limiter_.Begin(key);
  if (wait.count() > 0) {
    const std::string seconds = std::to_string(wait.count());
    log::Error("too many failed sign-ins", {{"client", client}, {"retry_after", seconds}});
    return Refuse(c, Refusal{429, "too-many-sign-ins", "too many failed sign-ins",
                             static_cast<long>(wait.count())});
  }

  std::optional<std::string> password = BindPassword(request.body);
  // The password is a separate copy by now, so the body is wiped whether or not it could be
  // decoded.
  Cleanse(request.body);
  if (!password) {
    limiter_.End(key, LoginLimiter::Outcome::kNotTried);
    log::Error("failed to bind", {{"err", "expected {\"password\": \"...\"}"}});
    return Refuse(c, kUndecodable);
  }

  Result<bool> verified;
  {
    // The hash's memory counts against what heavy work may hold together.
    platform::budget::MemoryBudget::Hold hold(budget_);
    // The inner braces end the hold once the hash is done, before any logging or reply.
    hold.Take(verification_bytes_);
    verified = platform::argon2::Verify(password_hash_, *password);
  }
  Cleanse(*password);
  auto& [match, err] = verified;

  if (err) {
    // A verification that could not run says nothing about the password, so it is not reported as
    // a failed guess.
    limiter_.End(key, LoginLimiter::Outcome::kNotTried);
    log::Error("failed to verify password", {{"err", err.message()}});
    return Refuse(c, kInternal);
  }
  if (!match) {
    limiter_.End(key, LoginLimiter::Outcome::kFailed);
    log::Error("failed to sign in", {{"client", client}, {"err", "wrong password"}});
    return Refuse(c, kWrongPassword);
  }
  // Reported before the session is created: the password was right even if Create then fails and
  // the answer is 500.
  limiter_.End(key, LoginLimiter::Outcome::kSucceeded);
  auto [id, create_err] = sessions_.Create();
  if (create_err) {
    log::Error("failed to create session", {{"err", create_err.message()}});
    return Refuse(c, kInternal);
  }
  // Without Max-Age or Expires the browser keeps the cookie for its own session only; the server
  // applies its idle and lifetime limits separately.
  c.response().AddHeader("Set-Cookie", std::string(kSessionCookie) + "=" + id + CookieAttributes());
  Cleanse(id);
  log::Info("signed in", {{"client", client}});
  c.Json(200, "{}");
}

void AccessControl::SignOut(web::Context& c) {
  const web::Request& request = c.request();
  if (!FromTrustedOrigin(request)) return Refuse(c, kForeignOrigin);
  bool had_session = false;
  for (std::string_view id : CookieValues(request, kSessionCookie)) {
    // Use has to come before Remove, which would end the very session being asked about. Once one
    // live session is found Use is skipped, but Remove still runs for every cookie.
    had_session = had_session || sessions_.Use(id);
    sessions_.Remove(id);
  }
  // Max-Age=0 makes the browser delete the cookie. The Path must match the one set at sign-in,
  // which is why both take it from CookieAttributes. This is sent even when no session was live.
  c.response().AddHeader("Set-Cookie",
                         std::string(kSessionCookie) + "=" + CookieAttributes() + "; Max-Age=0");
  if (had_session) log::Info("signed out", {{"client", ClientOf(request)}});
  c.Json(200, "{}");
}

}  // namespace corvane::auth
