// The server record from untrusted text, as a request body and as the stored file: neither
// reader may crash, a record that reads must write and read back to the same record, and a
// record that passes validation must not carry a line break into the WireGuard texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "platform/time/time.hpp"
#include "templates/wg.hpp"
#include "util/address.hpp"

namespace {

using corvane::model::JsonLayout;
using corvane::model::Server;
namespace model = corvane::model;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "server_record: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Control characters other than LF, and U+2028 / U+2029.
bool HasOtherLineBreak(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  }
  return text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

void CheckRoundTrip(const Server& s) {
  auto [stored, err] = model::ToJson(s, JsonLayout::kStored);
  auto [compact, compact_err] = model::ToJson(s, JsonLayout::kCompact);
  if (err || compact_err) {
    const bool unwritable_time = corvane::platform::time::FormatRfc3339(s.Created).err ||
                                 corvane::platform::time::FormatRfc3339(s.Updated).err;
    if (!unwritable_time) Fail("record that cannot be written", err.message());
    return;
  }
  if (stored.empty() || stored.back() != '}') Fail("stored text does not end with }");
  auto [again, parse_err] = model::ParseServer(stored);
  if (parse_err) Fail("stored text does not read back", parse_err.message());
  auto [restored, restored_err] = model::ToJson(again, JsonLayout::kStored);
  if (restored_err || restored != stored) Fail("stored text changes on a round trip", stored);
  auto [bound, bind_err] = model::BindServer(compact);
  if (bind_err) Fail("compact text does not bind", bind_err.message());
  auto [rebound, rebound_err] = model::ToJson(bound, JsonLayout::kCompact);
  if (rebound_err || rebound != compact) Fail("compact text changes on a round trip", compact);
}

void CheckRecord(const Server& s) {
  CheckRoundTrip(s);
  const std::vector<corvane::Error> problems = model::IsValid(s);
  if (problems.empty() && (!s.Address || s.Address->empty() || s.Endpoint.empty())) {
    Fail("valid server without an address or an endpoint");
  }
  if (s.Address) {
    for (const std::string& entry : *s.Address) (void)corvane::util::GetIpFromCidr(entry);
  }
  model::Client client;
  client.Name = "fuzz";
  client.Address = std::vector<std::string>{"10.0.0.2/32"};
  // The key pair is the service's own (made at the first start, never taken from a request),
  // so the line check below is about the texts that requests can set.
  Server rendered = s;
  rendered.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  auto [text, err] = corvane::templates::DumpClientWg(client, rendered);
  if (err) Fail("client configuration does not render", err.message());
  // What passes validation stays within its own lines of the eleven: no text of the server
  // may start a directive of its own there.
  if (problems.empty()) {
    if (std::count(text.begin(), text.end(), '\n') != 11) Fail("valid server adds lines", text);
    if (HasOtherLineBreak(text)) Fail("valid server brings a line break", text);
    for (const std::string* hook : {&s.PreUp, &s.PostUp, &s.PreDown, &s.PostDown}) {
      if (hook->find('\n') != std::string::npos || HasOtherLineBreak(*hook)) {
        Fail("valid server with a line break in a hook", *hook);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [bound, bind_err] = model::BindServer(text);
  if (!bind_err) CheckRecord(bound);

  auto [parsed, parse_err] = model::ParseServer(text);
  if (!parse_err) {
    if (bind_err) Fail("file text that does not bind as a body", bind_err.message());
    auto [a, a_err] = model::ToJson(parsed, JsonLayout::kCompact);
    auto [b, b_err] = model::ToJson(bound, JsonLayout::kCompact);
    if (a_err.ok() != b_err.ok() || a != b) Fail("file and body readings differ");
    CheckRecord(parsed);
  }
  return 0;
}
