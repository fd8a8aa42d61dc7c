/*
 * Brings configured origins and hosts into one normal form and tests request headers against them.
 * ParseOrigins and ParseHosts split a list at its commas and pass each entry through
 * SplitHostPort, which checks and lower-cases it; the first bad entry fails the whole list.
 * HostAllowed runs the Host header through the same splitter, so both sides compare as plain text.
 * OriginTrusted first accepts the service's own origin and then looks through the list.
 */
#include "auth/origin.hpp"

#include <optional>

#include "platform/ascii.hpp"

namespace corvane::auth {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t comma = text.find(',');
    // Empty parts are kept: "a,,b" gives three parts and an empty text gives one. Both parsers
    // reject an empty entry, so a trailing comma is an error.
    parts.push_back(Trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

bool IsPort(std::string_view text) {
  // Five digits keep the value at 99999 or less, so it cannot overflow; "70000" then fails the
  // final comparison. Ports are later compared as text, so "080" and "80" differ.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

struct HostPort {
  std::string host;  // lower case; an IPv6 address in brackets
  std::string port;  // empty when none was given
};

// "name", "name:port", "[v6]", "[v6]:port"; nullopt for anything else.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // An index below 2 means empty brackets. Past this, only the characters are checked, not the
    // shape of the address.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (char c : text.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
    out.host = platform::LowerAscii(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    // The first colon splits, so "a:1:2" leaves ":1:2", which fails as a port.
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!IsNameChar(c)) return std::nullopt;
    }
    out.host = platform::LowerAscii(name);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    // A colon with nothing after it is refused, as is any text after a closing bracket that is not
    // a port.
    if (rest.front() != ':' || !IsPort(rest.substr(1))) return std::nullopt;
    out.port = std::string(rest.substr(1));
  }
  return out;
}

}  // namespace

bool IsSameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
        origin.substr(scheme.size()) == host) {
      return true;
    }
  }
  return false;
}

Result<std::vector<std::string>> ParseOrigins(std::string_view text) {
  std::vector<std::string> origins;
  for (std::string_view entry : SplitList(text)) {
    const Error bad("origin \"" + std::string(entry) +
                    "\" is not scheme://host[:port] with scheme http or https");
    std::string_view rest = entry;
    std::string scheme;
    if (rest.starts_with("http://")) {
      scheme = "http";
    } else if (rest.starts_with("https://")) {
      scheme = "https";
    } else {
      return {{}, bad};
    }
    // The 3 is for "://", so "https" skips 8 characters.
    rest.remove_prefix(scheme.size() + 3);
    auto split = SplitHostPort(rest);
    if (!split) return {{}, bad};
    // Browsers leave the scheme's default port out of an Origin.
    if ((scheme == "http" && split->port == "80") || (scheme == "https" && split->port == "443")) {
      split->port.clear();
    }
    std::string origin = scheme + "://" + split->host;
    if (!split->port.empty()) origin += ":" + split->port;
    origins.push_back(std::move(origin));
  }
  return {std::move(origins), {}};
}

Result<std::vector<std::string>> ParseHosts(std::string_view text) {
  std::vector<std::string> hosts;
  for (std::string_view entry : SplitList(text)) {
    std::string bracketed;
    // A bare IPv6 address is taken as one host, not as host and port.
    if (entry.find(':') != entry.rfind(':') && !entry.starts_with("[")) {
      // "::1" becomes "[::1]", while "localhost:80", with its single colon, is left alone. The
      // entry then views this string, so the string is declared outside the block.
      bracketed = "[" + std::string(entry) + "]";
      entry = bracketed;
    }
    auto split = SplitHostPort(entry);
    if (!split) {
      return {{},
              Error("host \"" + std::string(entry) +
                    "\" is not a host name or address with an "
                    "optional :port")};
    }
    hosts.push_back(split->port.empty() ? split->host : split->host + ":" + split->port);
  }
  return {std::move(hosts), {}};
}

bool HostAllowed(const std::vector<std::string>& hosts, std::string_view host_header) {
  const auto split = SplitHostPort(host_header);
  // A missing or malformed Host matches nothing, so it is refused.
  if (!split) return false;
  for (const std::string& entry : hosts) {
    if (entry == split->host) return true;
    // Host "localhost:8080" matches the entries "localhost" and "localhost:8080" but not
    // "localhost:80". A Host without a port matches only entries without one.
    if (!split->port.empty() && entry == split->host + ":" + split->port) return true;
  }
  return false;
}

bool OriginTrusted(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& listed) {
  if (origin.empty() || IsSameOrigin(origin, host)) return true;
  for (const std::string& entry : listed) {
    // Entries from ParseOrigins begin with a scheme, so the Origin "null" that browsers send for
    // sandboxed pages matches none of them.
    if (platform::EqualsIgnoringAsciiCase(entry, origin)) return true;
  }
  return false;
}

}  // namespace corvane::auth
