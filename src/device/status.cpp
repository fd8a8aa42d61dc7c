/*
 * Renders one read of the device as a JSON object. RenderStatus writes every top-level key
 * whatever happened: null stands for a value that is not known, and a failed read gives an empty
 * peer list. The helpers write to the same writer, each adding one complete value after the key
 * its caller wrote, so the order of the calls is the order of the output.
 */
#include "device/status.hpp"

#include "platform/json/json.hpp"
#include "platform/time/time.hpp"

namespace corvane::device {
namespace {

namespace json = platform::json;

// A time that cannot be formatted gives an empty string, which PeerJson writes as null, so one odd
// handshake does not spoil the whole answer.
std::string Rfc3339OfUnix(int64_t seconds) {
  auto [text, err] = platform::time::FormatRfc3339(platform::time::FromUnix(seconds, 0));
  return err ? std::string() : text;
}

void StringArray(json::Writer& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& value : values) w.String(value);
  w.EndArray();
}

void LastApply(json::Writer& w, const ApplyRecord& last_apply) {
  w.BeginObject();
  w.Key("time").String(last_apply.time);
  w.Key("success").Bool(last_apply.success);
  w.Key("error").String(last_apply.error);
  // Only after a failure, so that a clean status stays as it always was.
  if (!last_apply.failures.empty()) {
    w.Key("failedSteps").BeginArray();
    for (const StepFailure& failure : last_apply.failures) {
      w.BeginObject();
      w.Key("step").String(failure.step);
      w.Key("error").String(failure.error);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void PeerJson(json::Writer& w, const Peer& peer, const Owner* owner) {
  w.BeginObject();
  w.Key("publicKey").String(peer.public_key);
  // The key is always there; null marks a peer that belongs to no stored client.
  w.Key("client");
  if (owner != nullptr) {
    w.BeginObject();
    w.Key("id").String(owner->id);
    w.Key("name").String(owner->name);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("endpoint");
  peer.endpoint.empty() ? w.Null() : w.String(peer.endpoint);
  w.Key("latestHandshake");
  const std::string handshake =
      peer.latest_handshake > 0 ? Rfc3339OfUnix(peer.latest_handshake) : std::string();
  handshake.empty() ? w.Null() : w.String(handshake);
  // The casts leave counts below 2^63 unchanged.
  w.Key("bytesReceived").Int(static_cast<int64_t>(peer.receive_bytes));
  w.Key("bytesSent").Int(static_cast<int64_t>(peer.transmit_bytes));
  w.Key("allowedIPs");
  StringArray(w, peer.allowed_ips);
  w.EndObject();
}

}  // namespace

std::string RenderStatus(const StatusView& view) {
  // The dump's values are used only when this holds; an empty "error" tells the reader of the JSON
  // that the read succeeded.
  const bool read_ok = !view.dump.err;
  const Dump& dump = view.dump.value;
  json::Writer w(json::Layout::kCompact);
  w.BeginObject();
  w.Key("device");
  view.device.empty() ? w.Null() : w.String(view.device);
  w.Key("error").String(read_ok ? "" : view.dump.err.message());
  w.Key("publicKey");
  // The condition is the whole "read_ok && !empty" part, so a device without a key gives null just
  // as a failed read does.
  read_ok && !dump.public_key.empty() ? w.String(dump.public_key) : w.Null();
  w.Key("listenPort");
  read_ok ? w.Int(dump.listen_port) : w.Null();
  w.Key("lastApply");
  if (view.last_apply) {
    LastApply(w, *view.last_apply);
  } else {
    w.Null();
  }
  // The flag is derived from the list written next, so the two cannot disagree; restartNeeded
  // works the same way.
  w.Key("interfaceDiffers").Bool(!view.differences.empty());
  w.Key("interfaceDifferences");
  StringArray(w, view.differences);
  w.Key("restartNeeded").Bool(!view.restart_reasons.empty());
  w.Key("restartReasons");
  StringArray(w, view.restart_reasons);
  w.Key("peers").BeginArray();
  if (read_ok) {
    for (const Peer& peer : dump.peers) {
      const auto owner = view.owners.find(peer.public_key);
      PeerJson(w, peer, owner != view.owners.end() ? &owner->second : nullptr);
    }
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Take();
}

}  // namespace corvane::device
