// The apply by steps on untrusted texts: the input is a stripped interface file, a NUL byte,
// and the `wg show dump` output of the running device. Whatever the texts, no step removes a
// peer the file wants and no secret goes on a command line. Where the file reads and the
// dump is one a device prints (its peers' keys distinct, every range held by one peer), the
// steps are carried out on a model of the device, as `wg set` and `wg addconf` do them, and
// must leave it as the file describes it (read by a reader of the target's own); a second
// plan from there must be empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device/dump.hpp"
#include "device/plan.hpp"
#include "wg_reader.hpp"

namespace {

namespace device = corvane::device;
using fuzz_wg::Range;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "apply_plan: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// A device as the kernel holds it: each range belongs to one peer at most.
struct Model {
  std::string private_key;
  int64_t listen_port = 0;
  std::map<std::string, std::string> preshared;  // by public key, for every peer
  std::map<Range, std::string> owner;            // the peer each range routes to

  void AddPeer(const std::string& key) { preshared.try_emplace(key); }
  void RemovePeer(const std::string& key) {
    preshared.erase(key);
    std::erase_if(owner, [&](const auto& entry) { return entry.second == key; });
  }
  // A range given to a peer leaves the peer that had it.
  void Give(const Range& range, const std::string& key) { owner[range] = key; }
  void ClearRanges(const std::string& key) {
    std::erase_if(owner, [&](const auto& entry) { return entry.second == key; });
  }
  std::set<Range> RangesOf(const std::string& key) const {
    std::set<Range> ranges;
    for (const auto& [range, holder] : owner) {
      if (holder == key) ranges.insert(range);
    }
    return ranges;
  }
  bool operator==(const Model&) const = default;
};

std::optional<Model> DeviceOf(const device::Dump& dump) {
  Model model;
  model.private_key = dump.private_key;
  model.listen_port = dump.listen_port;
  if (!dump.private_key.empty() && !fuzz_wg::IsKey(dump.private_key)) return std::nullopt;
  for (const device::Peer& peer : dump.peers) {
    if (!fuzz_wg::IsKey(peer.public_key) || model.preshared.contains(peer.public_key)) {
      return std::nullopt;
    }
    if (!peer.preshared_key.empty() && !fuzz_wg::IsKey(peer.preshared_key)) return std::nullopt;
    model.preshared[peer.public_key] = peer.preshared_key;
    for (const std::string& text : peer.allowed_ips) {
      const auto range = fuzz_wg::ParseRange(text);
      // The device prints each range once, its host bits cleared.
      if (!range || fuzz_wg::RangeText(*range) != text || model.owner.contains(*range)) {
        return std::nullopt;
      }
      model.owner[*range] = peer.public_key;
    }
  }
  return model;
}

// The device the file describes, brought up over the running one: its peers only, each with
// its ranges in file order (a later peer takes a range an earlier one named), the listen
// port and private key left where the file has none.
Model FromFile(const fuzz_wg::File& file, const Model& running) {
  Model model;
  model.private_key = file.private_key.value_or(running.private_key);
  model.listen_port = file.listen_port.value_or(running.listen_port);
  for (const fuzz_wg::Peer& peer : file.peers) {
    model.preshared[peer.public_key] = peer.preshared_key.value_or("");
    for (const Range& range : peer.allowed) model.Give(range, peer.public_key);
  }
  return model;
}

std::vector<Range> RangeList(std::string_view text) {
  std::vector<Range> ranges;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const auto range = fuzz_wg::ParseRange(text.substr(0, comma));
    if (!range) Fail("an allowed-ips argument wg set would refuse", text);
    ranges.push_back(*range);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return ranges;
}

// `wg set DEVICE <args>`, as far as the plan may use it.
void Set(Model& model, const std::vector<std::string>& args) {
  std::string peer;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "listen-port" && peer.empty() && has_value) {
      model.listen_port = std::stoll(args[++i]);
    } else if (arg == "private-key" && peer.empty() && has_value) {
      if (args[++i] != "/dev/null") Fail("a private key read from a file other than /dev/null");
      model.private_key.clear();
    } else if (arg == "peer" && has_value) {
      peer = args[++i];
      if (!fuzz_wg::IsKey(peer)) Fail("a peer argument that is no key", peer);
      model.AddPeer(peer);
    } else if (arg == "remove" && !peer.empty()) {
      model.RemovePeer(peer);
    } else if (arg == "allowed-ips" && !peer.empty() && has_value) {
      model.ClearRanges(peer);
      for (const Range& range : RangeList(args[++i])) model.Give(range, peer);
    } else if (arg == "preshared-key" && !peer.empty() && has_value) {
      if (args[++i] != "/dev/null") Fail("a preshared key read from a file other than /dev/null");
      model.preshared[peer].clear();
    } else {
      Fail("an argument wg set would not take here", arg);
    }
  }
}

// `wg addconf DEVICE /dev/stdin`: peers added to or updated, ranges added.
void AddConf(Model& model, const std::string& text) {
  const auto file = fuzz_wg::Read(text);
  if (!file) Fail("addconf text wg would refuse", text);
  if (file->listen_port) Fail("addconf sets the listen port");
  if (file->private_key) model.private_key = *file->private_key;
  for (const fuzz_wg::Peer& peer : file->peers) {
    model.AddPeer(peer.public_key);
    if (peer.preshared_key) model.preshared[peer.public_key] = *peer.preshared_key;
    for (const Range& range : peer.allowed) model.Give(range, peer.public_key);
  }
}

device::Dump DumpOf(const Model& model) {
  device::Dump dump;
  dump.private_key = model.private_key;
  dump.listen_port = model.listen_port;
  for (const auto& [key, preshared] : model.preshared) {
    device::Peer peer;
    peer.public_key = key;
    peer.preshared_key = preshared;
    for (const Range& range : model.RangesOf(key)) {
      peer.allowed_ips.push_back(fuzz_wg::RangeText(range));
    }
    dump.peers.push_back(std::move(peer));
  }
  return dump;
}

void CheckPlainInvariants(const device::Wanted& wanted, const device::Dump& running,
                          const device::Plan& plan) {
  std::set<std::string> wanted_keys, public_keys;
  for (const device::WantedPeer& peer : wanted.peers) wanted_keys.insert(peer.public_key);
  public_keys = wanted_keys;
  for (const device::Peer& peer : running.peers) public_keys.insert(peer.public_key);
  const auto& args = plan.set_args;
  for (size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "peer" && args[i + 2] == "remove" && wanted_keys.contains(args[i + 1])) {
      Fail("a peer the file wants is removed", args[i + 1]);
    }
  }
  std::vector<std::string> secrets{wanted.private_key, running.private_key};
  for (const device::WantedPeer& peer : wanted.peers) secrets.push_back(peer.preshared_key);
  for (const device::Peer& peer : running.peers) secrets.push_back(peer.preshared_key);
  for (const std::string& secret : secrets) {
    // A text that is also some peer's public key is no secret; nor is one no device prints.
    if (!fuzz_wg::IsKey(secret) || public_keys.contains(secret)) continue;
    for (const std::string& arg : args) {
      // The peers named are the file's and the device's own public keys, whatever they hold.
      if (public_keys.contains(arg)) continue;
      if (arg.find(secret) != std::string::npos) Fail("a secret on the command line", arg);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view stripped = input.substr(0, nul);
  const std::string_view dump_text =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const std::optional<device::Wanted> wanted = device::ReadWanted(stripped);
  auto [running, dump_err] = device::ParseDump(dump_text, device::DumpSecrets::kKeep);
  const auto file = fuzz_wg::Read(stripped);
  if (wanted && !file) Fail("the plan reads a file wg would refuse", stripped);
  if (!wanted || dump_err) return 0;

  const device::Plan plan = device::MakePlan(*wanted, running);
  CheckPlainInvariants(*wanted, running, plan);

  const std::optional<Model> before = DeviceOf(running);
  if (!before) return 0;
  Model after = *before;
  Set(after, plan.set_args);
  if (!plan.addconf.empty()) AddConf(after, plan.addconf);
  Model expected = FromFile(*file, *before);
  // Without a PrivateKey line the steps take the key away, where wg would leave it; the
  // interface files Corvane writes always have the line.
  if (!file->private_key) expected.private_key = after.private_key;
  if (!(after == expected)) Fail("the steps leave the device otherwise than the file says");

  const device::Plan again = device::MakePlan(*wanted, DumpOf(after));
  if (!again.empty()) Fail("a second plan is not empty");
  return 0;
}
