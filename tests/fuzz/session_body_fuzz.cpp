// The sign-in body through the real session routes (socket-free), once as the input itself and
// once as the password of a well-formed body. Nothing may crash; only 200, 401 and 422 are
// answered; a session cookie comes with a 200 only, and signs its holder in; the well-formed
// body signs in exactly when its password is the right one; and no log line and no answer
// holds the password tried.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/gate.hpp"
#include "auth/tokens.hpp"
#include "platform/argon2/argon2.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/web/web.hpp"

namespace {

namespace auth = corvane::auth;
namespace web = corvane::platform::web;

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kHost = "vpn.example.org:5000";

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "session_body: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::vector<std::string> log_lines;
std::chrono::steady_clock::time_point now;
std::unique_ptr<auth::TokenFile> tokens;
std::unique_ptr<auth::AccessControl> access_control;
std::unique_ptr<web::Engine> engine;

web::Response Send(std::string method, std::string body, std::string cookie = "") {
  web::Request request;
  request.method = std::move(method);
  request.target = "/api/v1.0/session";
  request.remote_address = "192.0.2.7";
  request.headers = {{"Host", std::string(kHost)}};
  if (!cookie.empty()) request.headers.push_back({"Cookie", cookie});
  request.body = std::move(body);
  return engine->ServeForTest(std::move(request));
}

std::string Everything(const web::Response& response) {
  std::string all = response.body;
  for (const web::Header& header : response.headers)
    all += header.name + ": " + header.value + "\n";
  return all;
}

// Signs in with the body; returns the status after checking the answer's form.
int SignIn(const std::string& body, std::string_view tried) {
  log_lines.clear();
  // A minute on between attempts, so that the limit on failures never answers for the body.
  now += std::chrono::seconds(61);
  const web::Response response = Send("POST", body);
  const int status = response.status;
  if (status != 200 && status != 401 && status != 422) {
    Fail("an unexpected status", std::to_string(status));
  }
  const std::string_view cookie = response.GetHeader("Set-Cookie");
  if ((status == 200) != !cookie.empty()) Fail("a session cookie without a sign-in, or none");
  // The password never comes back, nor reaches the log: a text that the lines of a sign-in
  // with another password hold as well is one of their own words.
  if (tried.size() >= 4) {
    if (Everything(response).find(tried) != std::string::npos)
      Fail("the answer holds the password");
    const std::vector<std::string> lines = std::move(log_lines);
    log_lines.clear();
    now += std::chrono::seconds(61);
    Send("POST", R"({"password":"-"})");
    for (const std::string& line : lines) {
      if (line.find(tried) == std::string::npos) continue;
      bool own_words = false;
      for (const std::string& other : log_lines)
        own_words |= other.find(tried) != std::string::npos;
      if (!own_words) Fail("a log line holds the password", line);
    }
  }
  if (status == 200) {
    const std::string pair(cookie.substr(0, cookie.find(';')));
    const web::Response check = Send("GET", "", pair);
    if (check.body != R"({"enabled":true,"signedIn":true})")
      Fail("a session that is not signed in");
    Send("DELETE", "", pair);
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auth::Settings settings;
  // The cheapest parameters: a verification takes microseconds, not the default's tens of ms.
  settings.password_hash =
      corvane::platform::argon2::Hash(kPassword, {.memory_kib = 8, .passes = 1, .lanes = 1}).value;
  if (settings.password_hash.empty()) Fail("no password hash");
  settings.token_file = "/nonexistent/corvane-fuzz-tokens.json";
  tokens = std::make_unique<auth::TokenFile>(settings.token_file);
  access_control = std::make_unique<auth::AccessControl>(settings, *tokens, [] { return now; });
  engine = std::make_unique<web::Engine>(web::Mode::kRelease);
  // The session routes as the route table registers them, inline here: the fuzzer needs no
  // sign-in queue.
  engine->Handle("GET", "/api/v1.0/session", "readSession",
                 [](web::Context& c) { access_control->ReadSession(c); });
  engine->Handle("POST", "/api/v1.0/session", "signIn",
                 [](web::Context& c) { access_control->SignIn(c); });
  engine->Handle("DELETE", "/api/v1.0/session", "signOut",
                 [](web::Context& c) { access_control->SignOut(c); });
  // The request log goes to standard output; the fuzzer's own lines to standard error.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  corvane::platform::log::SetSinkForTest(
      [](std::string_view line) { log_lines.emplace_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  SignIn(input, "");

  // The input as the password: JSON carries only valid UTF-8, each bad byte read as U+FFFD.
  const std::string body = R"({"password":)" + corvane::platform::json::Quote(input) + "}";
  const std::string password = corvane::platform::json::ToValidUtf8(input);
  const int status = SignIn(body, password);
  if (status != (password == kPassword ? 200 : 401)) {
    Fail("a well-formed body answered", std::to_string(status));
  }
  return 0;
}
