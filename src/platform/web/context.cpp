// Request, Response and Context: plain values and the chain walk.
#include <strings.h>

#include <cstdio>

#include "platform/ascii.hpp"
#include "platform/web/web.hpp"

namespace corvane::platform::web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and "+" as a space when `plus_is_space`.
std::optional<std::string> Unescape(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  return Unescape(raw, false);
}

std::string EncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' ||
                      c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                      c == '+' || c == ',' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string_view Request::GetHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualsIgnoringAsciiCase(h.name, name)) return true;
  }
  return false;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    // A pair with a malformed escape is passed over, as if it were not there.
    if (!name || *name != key) continue;
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (EqualsIgnoringAsciiCase(it->name, name)) {
      it->value.assign(value);
      // Drop any further values so that exactly one remains.
      for (auto rest = it + 1; rest != headers.end();) {
        rest = EqualsIgnoringAsciiCase(rest->name, name) ? headers.erase(rest) : rest + 1;
      }
      return;
    }
  }
  headers.push_back({std::string(name), std::string(value)});
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view Response::GetHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return {};
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [name](const Header& h) { return EqualsIgnoringAsciiCase(h.name, name); });
}

Context::Context(Request& request, Response& response) : request_(request), response_(response) {}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::Next() {
  while (!aborted_ && index_ < chain_.size()) {
    const Handler* handler = chain_[index_++];
    (*handler)(*this);
  }
}

void Context::Abort() { aborted_ = true; }
bool Context::IsAborted() const { return aborted_; }

void Context::Status(int code) {
  response_.status = code;
  response_.body.clear();
  Abort();
}

void Context::Data(int code, std::string_view content_type, std::string body) {
  response_.status = code;
  response_.SetHeader("Content-Type", content_type);
  response_.body = std::move(body);
  Abort();
}

void Context::Json(int code, std::string body) {
  Data(code, "application/json; charset=utf-8", std::move(body));
}

void Context::Redirect(int code, std::string_view location) {
  response_.status = code;
  response_.SetHeader("Location", location);
  response_.body.clear();
  Abort();
}

void Context::SetChain(std::vector<const Handler*> chain) {
  owned_chain_ = std::move(chain);
  chain_ = owned_chain_;
  index_ = 0;
  aborted_ = false;
}

void Context::SetChain(std::span<const Handler* const> chain) {
  chain_ = chain;
  index_ = 0;
  aborted_ = false;
}

namespace {

// Go-like duration text: 850ns, 12.345µs, 1.5ms, 2.25s.
std::string DurationText(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(d.count()));
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
  }
  return buf;
}

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendPadded(std::string& out, std::string_view text, size_t width, bool left) {
  // Widths count characters, and "µ" is two bytes.
  size_t shown = 0;
  for (unsigned char c : text) shown += (c & 0xC0) != 0x80;
  if (!left) out.append(width > shown ? width - shown : 0, ' ');
  out.append(text);
  if (left) out.append(width > shown ? width - shown : 0, ' ');
}

const char* StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

}  // namespace

std::string FormatRequestLog(std::string_view time, int status, std::chrono::nanoseconds latency,
                             std::string_view client, std::string_view method,
                             std::string_view path, bool colour) {
  std::string line;
  line.reserve(96 + path.size());
  line += "[corvane] ";
  line += time;
  line += " |";
  if (colour) line += StatusColour(status);
  line.push_back(' ');
  line += std::to_string(status);
  line.push_back(' ');
  if (colour) line += "\x1b[0m";
  line += "| ";
  AppendPadded(line, DurationText(latency), 13, false);
  line += " | ";
  AppendPadded(line, client, 15, false);
  line += " |";
  if (colour) line += "\x1b[97;44m";
  line.push_back(' ');
  AppendPadded(line, method, 7, true);
  line.push_back(' ');
  if (colour) line += "\x1b[0m";
  line.push_back(' ');
  AppendQuoted(line, path);
  return line;
}

}  // namespace corvane::platform::web
