/*
 * Writes the device's figures as Prometheus metric families. PeerMetrics renders the part that
 * grows with the number of peers into a string ahead of time; WriteDeviceMetrics writes the few
 * single-value families on each call and appends that string. Without a client count or a device
 * name, the families that depend on it are left out instead of being reported as zero.
 */
#include "device/metrics.hpp"

namespace corvane::device {
namespace {

namespace prometheus = platform::prometheus;
using prometheus::FamilySpec;
using prometheus::Type;

constexpr FamilySpec kClientsStored{"corvane_clients_stored", Type::kGauge,
                                    "Client records stored."};
constexpr FamilySpec kClientsEnabled{"corvane_clients_enabled", Type::kGauge,
                                     "Enabled clients, the peers of the interface file."};
constexpr FamilySpec kApplies{"corvane_wireguard_applies_total", Type::kCounter,
                              "Applies of the interface file to the device."};
constexpr FamilySpec kApplyFailures{"corvane_wireguard_apply_failures_total", Type::kCounter,
                                    "Applies of the interface file to the device that failed."};
constexpr FamilySpec kDeviceUp{"corvane_wireguard_device_up", Type::kGauge,
                               "1 when the device could be read, else 0."};
constexpr FamilySpec kRestartNeeded{
    "corvane_wireguard_restart_needed", Type::kGauge,
    "1 when the file changed settings that only a restart of the interface applies."};
constexpr FamilySpec kPeerReceived{"corvane_wireguard_peer_receive_bytes_total", Type::kCounter,
                                   "Bytes received from the peer, as the device counts them."};
constexpr FamilySpec kPeerSent{"corvane_wireguard_peer_transmit_bytes_total", Type::kCounter,
                               "Bytes sent to the peer, as the device counts them."};
constexpr FamilySpec kPeerHandshake{
    "corvane_wireguard_peer_last_handshake_timestamp_seconds", Type::kGauge,
    "Unix time of the latest handshake with the peer; 0 for never."};

}  // namespace

std::string PeerMetrics(const Dump& dump, const Owners& owners) {
  // The three families are written one after the other, so each is built apart in one pass.
  prometheus::Writer received, sent, handshake;
  received.Family(kPeerReceived);
  sent.Family(kPeerSent);
  handshake.Family(kPeerHandshake);
  for (const Peer& peer : dump.peers) {
    // A peer that no stored client owns still gets its three samples, with empty client labels,
    // which Prometheus treats like missing ones.
    const auto owner = owners.find(peer.public_key);
    const bool known = owner != owners.end();
    const prometheus::Label labels[] = {
        {"public_key", peer.public_key},
        {"client_id", known ? std::string_view(owner->second.id) : std::string_view()},
        {"client_name", known ? std::string_view(owner->second.name) : std::string_view()}};
    received.Sample(kPeerReceived, labels, peer.receive_bytes);
    sent.Sample(kPeerSent, labels, peer.transmit_bytes);
    // A double holds whole seconds exactly up to 2^53, so no handshake time in practice is
    // rounded.
    handshake.Sample(kPeerHandshake, labels, static_cast<double>(peer.latest_handshake));
  }
  // The text format wants the samples of a family in one block, so the three texts are joined
  // whole. Reserving their total size first spares the two appends a reallocation.
  std::string out = std::move(received).Take();
  out.reserve(out.size() + sent.text().size() + handshake.text().size());
  out += sent.text();
  out += handshake.text();
  return out;
}

void WriteDeviceMetrics(prometheus::Writer& w, const DeviceMetrics& metrics) {
  // The client count decides for both families; an enabled count that is missing beside it is
  // written as 0.
  if (metrics.clients) {
    w.Family(kClientsStored);
    w.Sample(kClientsStored, {}, static_cast<uint64_t>(*metrics.clients));
    w.Family(kClientsEnabled);
    w.Sample(kClientsEnabled, {}, static_cast<uint64_t>(metrics.enabled.value_or(0)));
  }
  // The two apply counters are written even without a device, so their series exist from the first
  // collection.
  w.Family(kApplies);
  w.Sample(kApplies, {}, metrics.applies);
  w.Family(kApplyFailures);
  w.Sample(kApplyFailures, {}, metrics.failed_applies);
  if (!metrics.device.empty()) {
    const prometheus::Label device[] = {{"device", metrics.device}};
    w.Family(kDeviceUp);
    w.Sample(kDeviceUp, device, metrics.device_up ? 1.0 : 0.0);
    w.Family(kRestartNeeded);
    w.Sample(kRestartNeeded, device, metrics.restart_needed ? 1.0 : 0.0);
  }
  // This text already holds complete families with their samples, so it is appended as it is,
  // after the others.
  w.Append(metrics.peer_metrics);
}

}  // namespace corvane::device
