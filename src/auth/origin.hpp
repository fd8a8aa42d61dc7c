// Which origins and Host names may reach the service: the checks against pages of other
// sites and against DNS rebinding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvane::auth {

// True when the Origin is "http://" or "https://" followed by the Host: the page came from
// this service itself.
bool IsSameOrigin(std::string_view origin, std::string_view host);

// Comma-separated origins ("http://127.0.0.1:5000,https://vpn.example.org"): scheme http or
// https, a host, an optional port, nothing after it. The error names the entry.
Result<std::vector<std::string>> ParseOrigins(std::string_view text);
// Comma-separated host names or addresses ("127.0.0.1,localhost,[::1]"), each optionally with
// ":port". Stored in lower case.
Result<std::vector<std::string>> ParseHosts(std::string_view text);

// An entry without a port matches the Host with any port; one with a port only that port.
// Names compare without regard to case.
bool HostAllowed(const std::vector<std::string>& hosts, std::string_view host_header);

// True when the Origin is absent (not a browser, or a same-origin read), the service's own,
// or one of the listed origins.
bool OriginTrusted(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& listed);

}  // namespace corvane::auth
