// The running WireGuard device kept in step with the interface file: every write of the file
// applied in steps that do not wait on each other (never a restart), the device read back
// with `wg show dump` for the status and the metrics, and the changes that only a restart of
// the interface brings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "device/apply.hpp"
#include "device/dump.hpp"
#include "device/status.hpp"
#include "device/strip.hpp"
#include "model/model.hpp"
#include "platform/prometheus/text.hpp"
#include "platform/result.hpp"

namespace corvane::device {

struct Settings {
  std::string name;  // the device; empty when Corvane only writes the file
  std::string wg = "wg";
  std::chrono::milliseconds wg_timeout{10'000};
  std::chrono::milliseconds min_apply_interval{250};
  std::chrono::milliseconds status_max_age{1'000};
};

// The stored clients, read when the status is rendered (at most once a second).
using ClientReader = std::function<Result<std::vector<model::Client>>()>;

// wg's error text with anything that may be key material hidden.
std::string HideKeys(std::string_view text);

class Device {
 public:
  Device(Settings settings, ClientReader read_clients);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool configured() const { return !settings_.name.empty(); }

  // After each successful write of the interface file (quick: it runs under the change lock).
  // Once started, the text is applied in the background.
  void FileWritten(std::string_view text);

  // Takes the file as last written as what the device was brought up with, applies it at
  // once and then every later write in the background. Returns the error of that first apply
  // (none without a device).
  Error Start();
  // Returns once every write so far has been applied (tests).
  void WaitForApplies();

  // The answer of the status route (JSON).
  std::string StatusJson();
  // The device's families of the metrics: clients, applies, the device and its peers.
  void WriteMetrics(platform::prometheus::Writer& writer);

 private:
  // One read of the device, kept for at most status_max_age.
  struct Snapshot {
    std::chrono::steady_clock::time_point read_at;
    uint64_t generation = 0;  // of the state it was rendered with
    uint64_t applies = 0;     // applies made before the device was read
    Result<Dump> dump;
    std::optional<size_t> clients, enabled;  // none when the records could not be read
    std::string status_json;
    std::string peer_metrics;
  };

  Error Apply(const std::string& text);
  // Brings the device to the file: step by step where it can, else wg syncconf and the port.
  // Every step runs whether or not another failed.
  std::vector<StepFailure> Converge(const InterfaceFile& file);
  // `wg set listen-port`; a device left without its port by a refused one gets it back.
  Error SetListenPort(int64_t port, int64_t running_port);
  Result<Dump> ReadDump(DumpSecrets secrets);
  Result<std::string> RunWg(std::vector<std::string> args, std::string input);
  std::shared_ptr<const Snapshot> Read();
  // The status and the peers' metrics of the snapshot's read, with the state as it is now.
  void Render(Snapshot& snapshot);
  // Who owns each peer, from the records as stored now; counts the clients into the snapshot.
  Owners ReadOwners(Snapshot& snapshot);
  // What the running key and port differ in from the file as last written.
  std::vector<std::string> Differences(const std::shared_ptr<const std::string>& file,
                                       const Dump& dump) const;
  void CheckRecreated();

  const Settings settings_;
  const ClientReader read_clients_;

  std::mutex state_mutex_;                   // guards the members up to the next blank line
  std::shared_ptr<const std::string> file_;  // the interface file as last written
  std::optional<ApplyRecord> last_apply_;
  std::vector<QuickSetting> running_quick_;  // what the device was brought up with
  std::vector<QuickSetting> file_quick_;     // the file's, as of the last apply
  std::vector<std::string> restart_reasons_;
  std::optional<std::string> ifindex_;
  uint64_t generation_ = 0;  // counts changes of the state above
  uint64_t applies_done_ = 0;

  std::atomic<uint64_t> applies_{0};
  std::atomic<uint64_t> failed_applies_{0};

  std::mutex read_mutex_;  // one read of the device at a time; the others use its result
  std::shared_ptr<const Snapshot> snapshot_;

  std::unique_ptr<ApplyWorker> worker_;
  std::atomic<bool> started_{false};
};

}  // namespace corvane::device
