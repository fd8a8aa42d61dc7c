// The device's part of the metrics: the stored clients, the applies, the device and its peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/dump.hpp"
#include "device/status.hpp"
#include "platform/prometheus/text.hpp"

namespace corvane::device {

// The three per-peer families, labelled with each peer's client: made once per read of the
// device (half a megabyte at 1,000 peers) and used by every collection until the next read.
std::string PeerMetrics(const Dump& dump, const Owners& owners);

struct DeviceMetrics {
  std::optional<size_t> clients, enabled;  // none when the records could not be read
  uint64_t applies = 0;
  uint64_t failed_applies = 0;
  std::string_view device;  // empty without a device: no device or peer families then
  bool device_up = false;
  bool restart_needed = false;
  std::string_view peer_metrics;  // from PeerMetrics, empty when the device was not read
};

void WriteDeviceMetrics(platform::prometheus::Writer& writer, const DeviceMetrics& metrics);

}  // namespace corvane::device
