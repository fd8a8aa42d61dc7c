// Request, Response and Context: plain values and the chain walk.
#include <strings.h>

#include <cstdio>

#include "platform/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/web/web.hpp"

namespace corvane::platform::web {

// A path without "%" skips the decoder and cannot fail; otherwise the decoder's failure is passed
// on as nullopt.
std::optional<std::string> DecodePath(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  return text::PercentDecode(raw);
}

std::string EncodePath(std::string_view path) { return text::PercentEncode(path, "/!$&'()*+,;=@"); }

// The first match wins. An absent header and one with an empty value both give an empty view;
// HasHeader tells them apart.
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

// Decodes pairs one at a time until one fits: for "a=1&b=x+y" and key "b" the result is "x y". The
// first usable duplicate wins.
std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // The name is decoded before it is compared, so an escaped spelling of the key matches too.
    // Without "=", `eq` is npos and the whole pair is the name.
    auto name = text::PercentDecode(pair.substr(0, eq), text::Plus::kSpace);
    // A pair with a malformed escape is passed over, as if it were not there.
    if (!name || *name != key) continue;
    // A bare key counts as present with an empty value, which differs from the nullopt of a
    // missing key.
    auto value = text::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1),
                                     text::Plus::kSpace);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

// Overwrites the first match in place, so the header keeps its position; AddHeader is the one that
// allows repeated names.
void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (EqualsIgnoringAsciiCase(it->name, name)) {
      it->value.assign(value);
      // Drop any further values so that exactly one remains.
      for (auto rest = it + 1; rest != headers.end();) {
        // erase returns the element after the removed one, so stepping on as well would skip a
        // neighbour.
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

// `index_` moves on before the call, so a handler that calls Next itself runs the rest of the
// chain inside its own frame and gets control back afterwards. One that simply returns lets this
// loop run the following handler. Abort stops further handlers, but those already entered still
// finish.
void Context::Next() {
  while (!aborted_ && index_ < chain_.size()) {
    const Handler* handler = chain_[index_++];
    (*handler)(*this);
  }
}

void Context::Abort() { aborted_ = true; }
bool Context::IsAborted() const { return aborted_; }

// Drops the body but keeps headers set so far, and ends the chain.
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

// The vector is stored first because `chain_` is only a view and must point at the member, not at
// the parameter.
void Context::SetChain(std::vector<const Handler*> chain) {
  owned_chain_ = std::move(chain);
  chain_ = owned_chain_;
  index_ = 0;
  aborted_ = false;
}

// Nothing is copied here: the caller's array must outlive the walk. Resetting the index and the
// abort flag makes the context ready to run from the start.
void Context::SetChain(std::span<const Handler* const> chain) {
  chain_ = chain;
  index_ = 0;
  aborted_ = false;
}

}  // namespace corvane::platform::web
