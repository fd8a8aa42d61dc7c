#include "auth/gate.hpp"

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include "auth/origin.hpp"
#include "platform/argon2/argon2.hpp"
#include "platform/ascii.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace corvane::auth {
namespace {

namespace log = platform::log;
namespace web = platform::web;

constexpr std::string_view kOffBody = R"({"enabled":false,"signedIn":false})";

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The values of every cookie of that name in the request's Cookie headers.
std::vector<std::string_view> CookieValues(const web::Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const web::Header& header : request.headers) {
    if (!platform::EqualsIgnoringAsciiCase(header.name, "Cookie")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const size_t semicolon = rest.find(';');
      const std::string_view pair = TrimSpaces(rest.substr(0, semicolon));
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

// The password of a {"password": "..."} body; nullopt for any other body. The reason is not
// told: a decoder's message could quote the text.
std::optional<std::string> BindPassword(std::string_view body) {
  auto [value, err] = platform::json::ParseFirst(body);
  if (err) return std::nullopt;
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* password = object->if_contains("password");
  if (password == nullptr) return std::string();
  const auto* text = password->if_string();
  if (text == nullptr) return std::nullopt;
  std::string out(text->data(), text->size());
  OPENSSL_cleanse(const_cast<char*>(text->data()), text->size());
  return out;
}

void Cleanse(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace

void Unauthorized(web::Context& c) {
  c.response().SetHeader("WWW-Authenticate", "Bearer");
  c.Status(401);
}

bool AccessControl::Authenticated(const web::Request& request) {
  const Caller caller = Identify(request);
  return caller != Caller::kNobody && caller != Caller::kBadToken;
}

AccessControl::AccessControl(const Settings& settings, TokenFile& tokens, Clock clock)
    : password_hash_(settings.password_hash),
      secure_cookie_(settings.behind_https),
      listed_origins_(settings.allowed_origins.value_or(std::vector<std::string>{})),
      tokens_(tokens),
      sessions_(SessionLimits{.idle_timeout = settings.idle_timeout, .lifetime = settings.lifetime},
                clock),
      limiter_(LoginLimits{}, clock) {}

bool AccessControl::FromTrustedOrigin(const web::Request& request) const {
  return OriginTrusted(request.GetHeader("Origin"), request.GetHeader("Host"), listed_origins_);
}

AccessControl::Caller AccessControl::Identify(const web::Request& request) {
  if (request.HasHeader("Authorization")) {
    // A request that offers a token stands or falls with it, whatever cookie it carries.
    const std::string_view value = TrimSpaces(request.GetHeader("Authorization"));
    constexpr std::string_view kScheme = "Bearer ";
    if (value.size() <= kScheme.size() ||
        !platform::EqualsIgnoringAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
      return Caller::kBadToken;
    }
    const std::string_view token = TrimSpaces(value.substr(kScheme.size()));
    const auto scope = tokens_.Check(token);
    if (!scope) return Caller::kBadToken;
    return *scope == Scope::kAdmin ? Caller::kAdminToken : Caller::kReadToken;
  }
  for (std::string_view id : CookieValues(request, kSessionCookie)) {
    if (sessions_.Use(id)) return Caller::kSession;
  }
  return Caller::kNobody;
}

Guard AccessControl::guard() {
  return [this](Access access, web::Handler next) -> web::Handler {
    return [this, access, next = std::move(next)](web::Context& c) {
      const web::Request& request = c.request();
      const bool changes =
          access == Access::kChange || (request.method != "GET" && request.method != "HEAD");
      // A browser sends the session cookie to every port of its host; a change that another
      // page asks for must not ride on it.
      if (changes && !FromTrustedOrigin(request)) return c.Status(403);
      const Caller caller = Identify(request);
      if (caller == Caller::kNobody || caller == Caller::kBadToken) return Unauthorized(c);
      if (changes && caller == Caller::kReadToken) return c.Status(403);
      next(c);
    };
  };
}

std::string AccessControl::CookieAttributes() const {
  std::string attributes = "; Path=/; HttpOnly; SameSite=Strict";
  if (secure_cookie_) attributes += "; Secure";
  return attributes;
}

void AccessControl::ReadSession(web::Context& c) {
  const Caller caller = Identify(c.request());
  const bool signed_in =
      caller == Caller::kSession || caller == Caller::kAdminToken || caller == Caller::kReadToken;
  c.Json(200, signed_in ? R"({"enabled":true,"signedIn":true})"
                        : R"({"enabled":true,"signedIn":false})");
}

void AccessControl::SignIn(web::Context& c) {
  web::Request& request = c.request();
  if (!FromTrustedOrigin(request)) return c.Status(403);
  const std::string& client = request.remote_address;

  const std::chrono::seconds wait = limiter_.Begin(client);
  if (wait.count() > 0) {
    const std::string seconds = std::to_string(wait.count());
    log::Error("too many failed sign-ins", {{"client", client}, {"retry_after", seconds}});
    c.response().SetHeader("Retry-After", seconds);
    return c.Status(429);
  }

  std::optional<std::string> password = BindPassword(request.body);
  Cleanse(request.body);
  if (!password) {
    limiter_.End(client, LoginLimiter::Outcome::kNotTried);
    log::Error("failed to bind", {{"err", "expected {\"password\": \"...\"}"}});
    return c.Status(422);
  }

  verifications_.acquire();
  auto [match, err] = platform::argon2::Verify(password_hash_, *password);
  verifications_.release();
  Cleanse(*password);

  if (err) {
    limiter_.End(client, LoginLimiter::Outcome::kNotTried);
    log::Error("failed to verify password", {{"err", err.message()}});
    return c.Status(500);
  }
  if (!match) {
    limiter_.End(client, LoginLimiter::Outcome::kFailed);
    log::Error("failed to sign in", {{"client", client}, {"err", "wrong password"}});
    return c.Status(401);
  }
  limiter_.End(client, LoginLimiter::Outcome::kSucceeded);
  auto [id, create_err] = sessions_.Create();
  if (create_err) {
    log::Error("failed to create session", {{"err", create_err.message()}});
    return c.Status(500);
  }
  c.response().AddHeader("Set-Cookie", std::string(kSessionCookie) + "=" + id + CookieAttributes());
  Cleanse(id);
  log::Info("signed in", {{"client", client}});
  c.Json(200, "{}");
}

void AccessControl::SignOut(web::Context& c) {
  const web::Request& request = c.request();
  if (!FromTrustedOrigin(request)) return c.Status(403);
  bool had_session = false;
  for (std::string_view id : CookieValues(request, kSessionCookie)) {
    had_session = had_session || sessions_.Use(id);
    sessions_.Remove(id);
  }
  c.response().AddHeader("Set-Cookie",
                         std::string(kSessionCookie) + "=" + CookieAttributes() + "; Max-Age=0");
  if (had_session) log::Info("signed out", {{"client", request.remote_address}});
  c.Json(200, "{}");
}

void ApplySessionRoutes(web::Engine& engine, AccessControl* access) {
  web::RouterGroup session = engine.Group("/api/v1.0/session");
  if (access == nullptr) {
    const web::Handler off = [](web::Context& c) { c.Json(200, std::string(kOffBody)); };
    session.GET("", "readSession", off);
    session.POST("", "signIn", off);
    session.DELETE("", "signOut", off);
    return;
  }
  session.GET("", "readSession", [access](web::Context& c) { access->ReadSession(c); });
  // Verifying a password takes tens of milliseconds of one core: never on an I/O thread.
  session.POST(
      "", "signIn", [access](web::Context& c) { access->SignIn(c); }, web::Execution::kHeavy);
  session.DELETE("", "signOut", [access](web::Context& c) { access->SignOut(c); });
}

}  // namespace corvane::auth
