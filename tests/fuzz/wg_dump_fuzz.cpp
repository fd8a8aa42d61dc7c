// `wg show DEVICE dump` output from an untrusted source: nothing may crash; without the secrets
// kept no key but the public ones is held; both readings agree on everything else; an error
// is one of the parser's own texts and quotes nothing of the input; and what reads writes
// back (as wg prints it) to a text that reads to the same dump.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/dump.hpp"

namespace {

namespace device = corvane::device;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "wg_dump: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

bool SamePeer(const device::Peer& a, const device::Peer& b, bool with_secrets) {
  return a.public_key == b.public_key && a.endpoint == b.endpoint &&
         a.allowed_ips == b.allowed_ips && a.latest_handshake == b.latest_handshake &&
         a.receive_bytes == b.receive_bytes && a.transmit_bytes == b.transmit_bytes &&
         (!with_secrets || a.preshared_key == b.preshared_key);
}

bool Same(const device::Dump& a, const device::Dump& b, bool with_secrets) {
  if (a.public_key != b.public_key || a.listen_port != b.listen_port ||
      a.peers.size() != b.peers.size() || (with_secrets && a.private_key != b.private_key)) {
    return false;
  }
  for (size_t i = 0; i < a.peers.size(); ++i) {
    if (!SamePeer(a.peers[i], b.peers[i], with_secrets)) return false;
  }
  return true;
}

std::string OrNone(const std::string& field) { return field.empty() ? "(none)" : field; }

// The dump as wg prints it.
std::string Print(const device::Dump& dump) {
  std::string text = OrNone(dump.private_key) + "\t" + OrNone(dump.public_key) + "\t" +
                     std::to_string(dump.listen_port) + "\toff\n";
  for (const device::Peer& peer : dump.peers) {
    std::string allowed;
    for (size_t i = 0; i < peer.allowed_ips.size(); ++i) {
      allowed += (i == 0 ? "" : ",") + peer.allowed_ips[i];
    }
    text += peer.public_key + "\t" + OrNone(peer.preshared_key) + "\t" + OrNone(peer.endpoint) +
            "\t" + OrNone(allowed) + "\t" + std::to_string(peer.latest_handshake) + "\t" +
            std::to_string(peer.receive_bytes) + "\t" + std::to_string(peer.transmit_bytes) +
            "\toff\n";
  }
  return text;
}

// The parser's texts, with the line number taken out.
void CheckErrorText(const std::string& message) {
  if (message == "wg show dump printed nothing") return;
  constexpr std::string_view kStart = "unexpected output of wg show dump, line ";
  std::string_view rest = message;
  if (!rest.starts_with(kStart)) Fail("an unknown error text", message);
  rest.remove_prefix(kStart.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) Fail("an error without its line", message);
  rest.remove_prefix(digits);
  for (std::string_view known :
       {": not an interface line", ": listen port is not a number", ": not a peer line",
        ": handshake time or transfer is not a number"}) {
    if (rest == known) return;
  }
  Fail("an error that says more than the parser's words", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [shown, shown_err] = device::ParseDump(text);
  auto [kept, kept_err] = device::ParseDump(text, device::DumpSecrets::kKeep);
  if (shown_err.ok() != kept_err.ok()) Fail("the two readings disagree on the text's form");
  if (shown_err) {
    if (shown_err.message() != kept_err.message()) Fail("the two readings' errors differ");
    CheckErrorText(shown_err.message());
    return 0;
  }
  if (!shown.private_key.empty()) Fail("a private key kept without asking");
  for (const device::Peer& peer : shown.peers) {
    if (!peer.preshared_key.empty()) Fail("a preshared key kept without asking");
  }
  if (!Same(shown, kept, /*with_secrets=*/false)) Fail("the two readings differ");

  const std::string printed = Print(kept);
  auto [again, again_err] = device::ParseDump(printed, device::DumpSecrets::kKeep);
  if (again_err) Fail("a dump printed as wg prints it does not read", again_err.message());
  if (!Same(again, kept, /*with_secrets=*/true)) {
    Fail("a dump changes when printed and read", Print(again) + "\nbefore:\n" + printed);
  }
  return 0;
}
