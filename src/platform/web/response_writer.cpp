#include "platform/web/response_writer.hpp"

#include <ctime>

#include <boost/beast/http/status.hpp>

#include "platform/ascii.hpp"
#include "platform/time/time.hpp"

namespace corvane::platform::web {
namespace {

namespace http = boost::beast::http;

// The Date header value, formatted once per second per thread.
std::string_view DateText() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = time::FormatHttpDate(now);
    cached_second = now;
  }
  return cached;
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  // A line break in a value would start a header of its own.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool Framing(std::string_view name) {
  return EqualsIgnoringAsciiCase(name, "Content-Length") ||
         EqualsIgnoringAsciiCase(name, "Connection") ||
         EqualsIgnoringAsciiCase(name, "Transfer-Encoding");
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return {};
  const auto reason = http::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

bool HasBody(int status) { return status >= 200 && status != 204 && status != 304; }

void SerializeHead(std::string& out, const Response& response, bool keep_alive,
                   int request_version) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out.push_back(' ');
  out += ReasonPhrase(response.status);
  out += "\r\n";
  bool has_date = false;
  for (const Header& h : response.headers) {
    if (Framing(h.name)) continue;
    if (EqualsIgnoringAsciiCase(h.name, "Date")) has_date = true;
    out += h.name;
    out += ": ";
    AppendHeaderValue(out, h.value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateText();
    out += "\r\n";
  }
  if (HasBody(response.status)) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (request_version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

Response RefusalResponse(int status) {
  Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::to_string(status) + " ";
  response.body += ReasonPhrase(status);
  return response;
}

}  // namespace corvane::platform::web
