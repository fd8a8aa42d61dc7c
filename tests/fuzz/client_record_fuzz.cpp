// Client records from untrusted text, as a request body and as a stored file: neither reader
// may crash, a record that reads must write and read back to the same record, and a record
// that passes validation must not carry a line break into the WireGuard texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "platform/time/time.hpp"
#include "templates/wg.hpp"
#include "util/address.hpp"

namespace {

using corvane::model::Client;
using corvane::model::JsonLayout;
namespace model = corvane::model;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "client_record: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool HasTimeWithoutTextForm(const Client& c) {
  return corvane::platform::time::FormatRfc3339(c.Created).err ||
         corvane::platform::time::FormatRfc3339(c.Updated).err;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Characters a name may not hold: they would change what the WireGuard tools read.
bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

void CheckValidHasNoLineBreak(const Client& c) {
  if (!model::IsValid(c).empty()) return;
  if (HasControl(c.Name)) Fail("valid record with a control character in its name");
  if (HasLineBreak(c.Email)) Fail("valid record with a line break in its e-mail");
  for (const auto* list : {&c.AllowedIPs, &c.Address}) {
    if (!list->has_value()) Fail("valid record without a required list");
    for (const std::string& entry : **list) {
      if (HasLineBreak(entry)) Fail("valid record with a line break in a range", entry);
    }
  }
}

void CheckAddresses(const Client& c) {
  if (!c.Address) return;
  const corvane::util::ReservedSet none;
  for (const std::string& entry : *c.Address) {
    auto [ip, err] = corvane::util::GetIpFromCidr(entry);
    if (err) continue;
    (void)corvane::util::IsIPv6(ip);
    // With nothing reserved the walk ends within three addresses.
    (void)corvane::util::GetAvailableIp(entry, none);
  }
}

// Writes the record in both layouts and reads each text back: the texts must agree.
void CheckRoundTrip(const Client& c) {
  auto [stored, err] = model::ToJson(c, JsonLayout::kStored);
  auto [compact, compact_err] = model::ToJson(c, JsonLayout::kCompact);
  if (err || compact_err) {
    if (!HasTimeWithoutTextForm(c)) Fail("record that cannot be written", err.message());
    return;
  }
  auto [again, parse_err] = model::ParseClient(stored);
  if (parse_err) Fail("stored text does not read back", parse_err.message());
  auto [restored, restored_err] = model::ToJson(again, JsonLayout::kStored);
  if (restored_err || restored != stored) Fail("stored text changes on a round trip", stored);
  auto [bound, bind_err] = model::BindClient(compact);
  if (bind_err) Fail("compact text does not bind", bind_err.message());
  auto [rebound, rebound_err] = model::ToJson(bound, JsonLayout::kCompact);
  if (rebound_err || rebound != compact) Fail("compact text changes on a round trip", compact);
  if (!again.Created.Identical(c.Created) || !again.Updated.Identical(c.Updated)) {
    Fail("timestamp changes on a round trip");
  }
}

void CheckRecord(const Client& c) {
  CheckRoundTrip(c);
  CheckValidHasNoLineBreak(c);
  CheckAddresses(c);
  model::Server server;
  server.Dns = std::vector<std::string>{"10.0.0.2"};
  server.Mtu = 1420;
  server.PersistentKeepalive = 16;
  auto [text, err] = corvane::templates::DumpClientWg(c, server);
  if (err) Fail("client configuration does not render", err.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [bound, bind_err] = model::BindClient(text);
  if (!bind_err) CheckRecord(bound);

  auto [parsed, parse_err] = model::ParseClient(text);
  if (!parse_err) {
    // A stored file is the stricter form: what reads as a file binds as a body, the same.
    if (bind_err) Fail("file text that does not bind as a body", bind_err.message());
    auto [a, a_err] = model::ToJson(parsed, JsonLayout::kCompact);
    auto [b, b_err] = model::ToJson(bound, JsonLayout::kCompact);
    if (a_err.ok() != b_err.ok() || a != b) Fail("file and body readings differ");
    CheckRecord(parsed);
  }
  return 0;
}
