/*
 * Runs the wg tool to bring a WireGuard device in line with the interface file, and reads the
 * device back for a JSON status and Prometheus metrics. FileWritten stores the latest text and,
 * once Start has made the worker, submits it; the worker calls Apply, which records the outcome.
 * Read keeps one snapshot and compares generation_ and applies_done_ to decide whether to return
 * it, render it again or ask wg anew. state_mutex_ is not held while wg runs; read_mutex_ covers a
 * whole read and is taken before state_mutex_.
 */
#include "device/device.hpp"

#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "device/http_stats.hpp"
#include "device/plan.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/prometheus/text.hpp"
#include "platform/time/time.hpp"
#include "util/redact.hpp"

namespace corvane::device {
namespace {

namespace json = platform::json;
namespace log = platform::log;
namespace prometheus = platform::prometheus;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoDevice = "no WireGuard device is set (CORVANE_WG_DEVICE)";

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // For "  ab \n" the first kept character is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters
  // are copied.
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The interface's index changes when it is deleted and made again (wg-quick down and up).
// Only visible from the network namespace the device lives in.
std::optional<std::string> ReadIfindex(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/ifindex");
  std::string index;
  // A file that is missing and one that holds no word give the same answer: the index is unknown.
  if (!(in >> index)) return std::nullopt;
  return index;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string Rfc3339OfUnix(int64_t seconds) {
  auto [text, err] = platform::time::FormatRfc3339(platform::time::FromUnix(seconds, 0));
  // A time that cannot be formatted becomes an empty string, which Render writes as null.
  return err ? std::string() : text;
}

void StringArray(json::Writer& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& value : values) w.String(value);
  w.EndArray();
}

}  // namespace

std::string HideKeys(std::string_view text) { return util::HideKeys(text, "(hidden)"); }

Device::Device(Settings settings, ClientReader read_clients)
    : settings_(std::move(settings)), read_clients_(std::move(read_clients)) {}

// Joins the worker's thread while the members its callback uses still exist; this waits for an
// apply in progress.
Device::~Device() { worker_.reset(); }

void Device::FileWritten(std::string_view text) {
  // The text is immutable and shared, so Render can copy the pointer under the lock and parse the
  // file after releasing it.
  auto state = std::make_shared<const std::string>(text);
  {
    std::lock_guard lock(state_mutex_);
    file_ = std::move(state);
    // Makes the next Read render again, so the differences are worked out against this text even
    // before it is applied.
    ++generation_;
  }
  // The acquire load pairs with the release store in Start: whoever sees true also sees worker_
  // set. Without a device the flag stays false and the text is only kept.
  if (started_.load(std::memory_order_acquire)) worker_->Submit(std::string(text));
}

Error Device::Start() {
  if (!configured()) return {};
  std::string text;
  {
    std::lock_guard lock(state_mutex_);
    if (file_) text = *file_;
    running_quick_ = ReadInterfaceFile(text).quick;
    file_quick_ = running_quick_;
    // The index at start is the baseline against which CheckRecreated notices a later re-creation.
    ifindex_ = ReadIfindex(settings_.name);
  }
  // Runs on the caller's thread before the worker exists, so it cannot overlap an apply of the
  // worker. Its error does not stop the worker from being made, and later writes are still
  // submitted.
  Error err = Apply(text);
  // The result can be dropped here because Apply itself logs a failure and keeps it in
  // last_apply_.
  worker_ = std::make_unique<ApplyWorker>([this](const std::string& t) { (void)Apply(t); },
                                          settings_.min_apply_interval);
  started_.store(true, std::memory_order_release);
  return err;
}

void Device::WaitForApplies() {
  if (worker_) worker_->WaitIdle();
}

// Runs wg with the given arguments and input and returns its output, or an error fit to show. The
// causes are tried from the most certain to the least: wg could not be run, it timed out, it
// printed too much, and last its own error text.
Result<std::string> Device::RunWg(std::vector<std::string> args, std::string input) {
  std::vector<std::string> argv{settings_.wg};
  for (std::string& arg : args) argv.push_back(std::move(arg));
  platform::process::Options options;
  options.input = std::move(input);
  options.timeout = settings_.wg_timeout;
  auto [outcome, err] = platform::process::Run(argv, options);
  if (err) return {{}, err};
  if (outcome.Succeeded()) return {std::move(outcome.out), {}};
  if (outcome.timed_out) {
    return {{},
            Error("wg did not finish within " + std::to_string(settings_.wg_timeout.count()) +
                  " ms and was stopped")};
  }
  if (outcome.output_too_large) return {{}, Error("wg printed more than expected")};
  // The text ends up in the log and in the status answer, so keys are hidden before anything else
  // is done with it.
  std::string message = HideKeys(Trimmed(outcome.err));
  // With nothing on standard error the way wg ended is all there is to tell: signal 9 gives "wg
  // was ended by signal 9", an exit code of 1 gives "wg exited with status 1".
  if (message.empty()) {
    message = outcome.signal != 0 ? "wg was ended by signal " + std::to_string(outcome.signal)
                                  : "wg exited with status " + std::to_string(outcome.exit_code);
  }
  // Permission is checked first, since a refusal explains the failure whether or not the device
  // can be found. A device may be a kernel interface or a userspace socket, so it is called
  // missing only when neither path is there.
  if (message.find("Operation not permitted") != std::string::npos ||
      message.find("Permission denied") != std::string::npos) {
    message += " (the device needs Corvane to run as root or with CAP_NET_ADMIN)";
  } else if (!Exists("/sys/class/net/" + settings_.name) &&
             !Exists("/var/run/wireguard/" + settings_.name + ".sock")) {
    // wg's own words for a missing device depend on the kernel ("Protocol not supported").
    message = "no device " + settings_.name +
              " (no such network interface and no wireguard-go socket): " + message;
  }
  return {{}, Error(std::move(message))};
}

void Device::CheckRecreated() {
  std::optional<std::string> index = ReadIfindex(settings_.name);
  // An interface that is gone or not visible leaves the stored index alone. With 7 stored, a pass
  // that finds none and a later one that finds 9, the comparison is still 7 against 9 and the
  // re-creation is noticed.
  if (!index) return;
  std::lock_guard lock(state_mutex_);
  // The first index ever seen is only stored, as there is nothing to compare it with.
  if (ifindex_ && *ifindex_ != *index) {
    // Made again, by wg-quick from the file as it stands: it runs the file's settings now.
    running_quick_ = file_quick_;
    restart_reasons_.clear();
    // The cleared reasons are part of the status, so a snapshot rendered before this must not be
    // returned as current.
    ++generation_;
  }
  ifindex_ = std::move(index);
}

// Asks the device for its present state and sends only what the plan says is missing, `wg set`
// first and `wg addconf` after it. The first step that fails ends the run, so addconf is not tried
// after a failed set. When both parts of the plan are empty, the dump is the only wg command run.
Error Device::Converge(const std::string& stripped) {
  const std::optional<Wanted> wanted = ReadWanted(stripped);
  // A text that ReadWanted cannot turn into a wanted state is handed whole to wg. It goes through
  // standard input, which keeps its keys out of the process's argument list.
  if (!wanted) return RunWg({"syncconf", settings_.name, "/dev/stdin"}, stripped).err;
  auto [out, show_err] = RunWg({"show", settings_.name, "dump"}, "");
  if (show_err) return show_err;
  auto [running, parse_err] = ParseDump(out, DumpSecrets::kKeep);
  if (parse_err) return parse_err;
  const Plan plan = MakePlan(*wanted, running);
  if (!plan.set_args.empty()) {
    std::vector<std::string> args{"set", settings_.name};
    args.insert(args.end(), plan.set_args.begin(), plan.set_args.end());
    if (Error err = RunWg(std::move(args), "").err) return err;
  }
  if (!plan.addconf.empty()) {
    if (Error err = RunWg({"addconf", settings_.name, "/dev/stdin"}, plan.addconf).err) return err;
  }
  return {};
}

Error Device::Apply(const std::string& text) {
  // Comes before the comparison below, so that a device made again since the last check is judged
  // by its new running_quick_.
  CheckRecreated();
  InterfaceFile file = ReadInterfaceFile(text);
  const Error err = Converge(file.stripped);
  ApplyRecord record;
  record.time = platform::time::FormatRfc3339(platform::time::Now()).value;
  record.success = !err;
  record.error = err.message();
  applies_.fetch_add(1, std::memory_order_relaxed);
  if (err) {
    failed_applies_.fetch_add(1, std::memory_order_relaxed);
    log::Error("failed to apply interface file to device",
               {{"device", settings_.name}, {"err", err.message()}});
  } else {
    log::Debug("applied interface file to device", {{"device", settings_.name}});
  }
  std::lock_guard lock(state_mutex_);
  // Counted after wg has finished and also on failure, since a run that failed halfway may have
  // changed the device. A read that began during the apply noted the lower count, so its snapshot
  // is not reused as a read of the device.
  ++applies_done_;
  last_apply_ = std::move(record);
  // Compared with what the device was brought up with, not with the previous file, so a setting
  // that is changed and then changed back no longer asks for a restart.
  restart_reasons_ = ChangedQuickSettings(running_quick_, file.quick);
  file_quick_ = std::move(file.quick);
  ++generation_;
  return err;
}

std::shared_ptr<const Device::Snapshot> Device::Read() {
  // Held to the end, so requests that arrive during a read wait and can then use its snapshot
  // instead of starting wg again. It also guards snapshot_.
  std::lock_guard read_lock(read_mutex_);
  const Clock::time_point now = Clock::now();
  bool reread = true;
  {
    std::lock_guard lock(state_mutex_);
    // With the default of 1000 ms, a read 400 ms old is returned as it is if the generation
    // matches, rendered again if only the generation moved, and made anew if an apply has finished
    // since. At exactly 1000 ms it is too old.
    if (snapshot_ && now - snapshot_->read_at < settings_.status_max_age) {
      if (snapshot_->generation == generation_) return snapshot_;
      // Only an apply changes the device; other changes (a write waiting for its apply, a
      // client renamed) only change how the same read is shown.
      reread = snapshot_->applies != applies_done_;
    }
  }
  auto snapshot = std::make_shared<Snapshot>();
  if (!reread) {
    // The old read time is kept, so rendering again does not make the device's figures count as
    // fresher than they are.
    snapshot->read_at = snapshot_->read_at;
    snapshot->applies = snapshot_->applies;
    snapshot->dump = snapshot_->dump;
  } else if (!configured()) {
    snapshot->read_at = now;
    snapshot->dump.err = Error(kNoDevice);
  } else {
    CheckRecreated();
    {
      std::lock_guard lock(state_mutex_);
      // Noted before wg runs: an apply that finishes during the dump raises applies_done_ past
      // this value, and the next Read asks the device again.
      snapshot->applies = applies_done_;
    }
    snapshot->read_at = now;
    auto [out, err] = RunWg({"show", settings_.name, "dump"}, "");
    snapshot->dump = err ? Result<Dump>{{}, err} : ParseDump(out);
  }
  Render(*snapshot);
  // Published snapshots are not changed afterwards, so a caller may go on using an older one once
  // the lock is released.
  snapshot_ = snapshot;
  return snapshot;
}

void Device::Render(Snapshot& snapshot) {
  std::shared_ptr<const std::string> file;
  std::optional<ApplyRecord> last_apply;
  std::vector<std::string> restart_reasons;
  {
    std::lock_guard lock(state_mutex_);
    file = file_;
    last_apply = last_apply_;
    restart_reasons = restart_reasons_;
    // Copied under the same lock as the values above, so the number matches them. A change made
    // while the rest is rendered raises generation_, and the next Read renders again.
    snapshot.generation = generation_;
  }
  const bool read_ok = !snapshot.dump.err;
  const Dump& dump = snapshot.dump.value;

  // Which client each peer belongs to, from the records as stored now.
  std::unordered_map<std::string, Owner> owners;
  // Without a reader, or when it fails, clients and enabled stay unset and the peers are shown
  // without owners; the rest of the status is still built.
  if (auto [clients, err] = read_clients_ ? read_clients_() : Result<std::vector<model::Client>>{};
      !err && read_clients_) {
    snapshot.clients = clients.size();
    snapshot.enabled = 0;
    if (configured()) owners.reserve(clients.size());
    for (model::Client& client : clients) {
      if (client.Enable) ++*snapshot.enabled;
      if (configured()) {
        // The list is this block's own, so its strings can be moved out. If two records share a
        // public key, the first one keeps the peer.
        owners.emplace(std::move(client.PublicKey),
                       Owner{std::move(client.Id), std::move(client.Name)});
      }
    }
  }

  // Left empty when the device could not be read or no file has been written, so interfaceDiffers
  // is then false for want of a comparison.
  std::vector<std::string> differences;
  if (read_ok && configured() && file) {
    const InterfaceFile written = ReadInterfaceFile(*file);
    auto [key, key_err] = platform::crypto::KeyFromText(written.private_key);
    // The file holds the private key and the dump is compared by public key, so the public one is
    // derived first. A key that cannot be decoded or derived counts as a difference.
    auto [public_key, public_err] =
        key_err ? Result<platform::crypto::Key>{{}, key_err} : platform::crypto::PublicKey(key);
    if (public_err || dump.public_key != platform::crypto::KeyText(public_key)) {
      differences.emplace_back("publicKey");
    }
    // A file that names no port counts as different whatever port the device uses.
    if (!written.listen_port || dump.listen_port != *written.listen_port) {
      differences.emplace_back("listenPort");
    }
  }

  json::Writer w(json::Layout::kCompact);
  w.BeginObject();
  w.Key("device");
  configured() ? w.String(settings_.name) : w.Null();
  w.Key("error").String(read_ok ? "" : snapshot.dump.err.message());
  w.Key("publicKey");
  read_ok && !dump.public_key.empty() ? w.String(dump.public_key) : w.Null();
  w.Key("listenPort");
  read_ok ? w.Int(dump.listen_port) : w.Null();
  w.Key("lastApply");
  if (last_apply) {
    w.BeginObject();
    w.Key("time").String(last_apply->time);
    w.Key("success").Bool(last_apply->success);
    w.Key("error").String(last_apply->error);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("interfaceDiffers").Bool(!differences.empty());
  w.Key("interfaceDifferences");
  StringArray(w, differences);
  w.Key("restartNeeded").Bool(!restart_reasons.empty());
  w.Key("restartReasons");
  StringArray(w, restart_reasons);
  w.Key("peers").BeginArray();

  prometheus::Writer metrics;
  if (read_ok && configured()) {
    metrics.Family("corvane_wireguard_peer_receive_bytes_total", prometheus::Type::kCounter,
                   "Bytes received from the peer, as the device counts them.");
  }
  // The three peer families are written one after the other, so each is built apart.
  prometheus::Writer sent, handshake;
  if (read_ok && configured()) {
    sent.Family("corvane_wireguard_peer_transmit_bytes_total", prometheus::Type::kCounter,
                "Bytes sent to the peer, as the device counts them.");
    handshake.Family("corvane_wireguard_peer_last_handshake_timestamp_seconds",
                     prometheus::Type::kGauge,
                     "Unix time of the latest handshake with the peer; 0 for never.");
  }
  // With a failed read the loop runs over an empty list, so the status still has a "peers" array.
  for (const Peer& peer : read_ok ? dump.peers : std::vector<Peer>{}) {
    const auto owner = owners.find(peer.public_key);
    const Owner* known = owner != owners.end() ? &owner->second : nullptr;
    w.BeginObject();
    w.Key("publicKey").String(peer.public_key);
    w.Key("client");
    if (known != nullptr) {
      w.BeginObject();
      w.Key("id").String(known->id);
      w.Key("name").String(known->name);
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("endpoint");
    peer.endpoint.empty() ? w.Null() : w.String(peer.endpoint);
    w.Key("latestHandshake");
    // A peer that never shook hands has 0 here: the status shows null, while the metric below
    // reports 0.
    const std::string handshake_time =
        peer.latest_handshake > 0 ? Rfc3339OfUnix(peer.latest_handshake) : std::string();
    handshake_time.empty() ? w.Null() : w.String(handshake_time);
    w.Key("bytesReceived").Int(static_cast<int64_t>(peer.receive_bytes));
    w.Key("bytesSent").Int(static_cast<int64_t>(peer.transmit_bytes));
    w.Key("allowedIPs");
    StringArray(w, peer.allowed_ips);
    w.EndObject();

    // A peer that no stored client owns keeps all three labels, with empty id and name. The views
    // point into `owners` and `peer`, which outlive the Sample calls.
    const std::string_view id = known ? std::string_view(known->id) : std::string_view();
    const std::string_view name = known ? std::string_view(known->name) : std::string_view();
    const prometheus::Label labels[] = {
        {"public_key", peer.public_key}, {"client_id", id}, {"client_name", name}};
    metrics.Sample("corvane_wireguard_peer_receive_bytes_total", labels, peer.receive_bytes);
    sent.Sample("corvane_wireguard_peer_transmit_bytes_total", labels, peer.transmit_bytes);
    handshake.Sample("corvane_wireguard_peer_last_handshake_timestamp_seconds", labels,
                     static_cast<double>(peer.latest_handshake));
  }
  w.EndArray();
  w.EndObject();
  snapshot.status_json = std::move(w).Take();
  snapshot.peer_metrics = std::move(metrics).Take();
  snapshot.peer_metrics += sent.text();
  snapshot.peer_metrics += handshake.text();
}

std::string Device::StatusJson() { return Read()->status_json; }

std::string Device::Metrics(const HttpStats& http) {
  // Shares the snapshot with StatusJson, so a scrape soon after a status request need not run wg
  // again.
  const std::shared_ptr<const Snapshot> snapshot = Read();
  bool restart_needed = false;
  {
    std::lock_guard lock(state_mutex_);
    restart_needed = !restart_reasons_.empty();
  }
  prometheus::Writer w;
  // When the records could not be read the families are left out instead of reporting 0 clients.
  // Render sets `enabled` together with `clients`, so testing one covers both.
  if (snapshot->clients) {
    w.Family("corvane_clients_stored", prometheus::Type::kGauge, "Client records stored.");
    w.Sample("corvane_clients_stored", {}, static_cast<uint64_t>(*snapshot->clients));
    w.Family("corvane_clients_enabled", prometheus::Type::kGauge,
             "Enabled clients, the peers of the interface file.");
    w.Sample("corvane_clients_enabled", {}, static_cast<uint64_t>(*snapshot->enabled));
  }
  w.Family("corvane_wireguard_applies_total", prometheus::Type::kCounter,
           "Applies of the interface file to the device.");
  w.Sample("corvane_wireguard_applies_total", {}, applies_.load(std::memory_order_relaxed));
  w.Family("corvane_wireguard_apply_failures_total", prometheus::Type::kCounter,
           "Applies of the interface file to the device that failed.");
  w.Sample("corvane_wireguard_apply_failures_total", {},
           failed_applies_.load(std::memory_order_relaxed));
  // Without a device these two families are absent, so a device_up of 0 means that a configured
  // device could not be read.
  if (configured()) {
    const prometheus::Label device[] = {{"device", settings_.name}};
    w.Family("corvane_wireguard_device_up", prometheus::Type::kGauge,
             "1 when the device could be read, else 0.");
    w.Sample("corvane_wireguard_device_up", device, snapshot->dump.err ? 0.0 : 1.0);
    w.Family("corvane_wireguard_restart_needed", prometheus::Type::kGauge,
             "1 when the file changed settings that only a restart of the interface applies.");
    w.Sample("corvane_wireguard_restart_needed", device, restart_needed ? 1.0 : 0.0);
  }
  prometheus::Writer rest;
  http.Write(rest);
  prometheus::WriteProcessMetrics(rest);
  // One allocation for the whole answer: the peers' part alone is half a megabyte at 1,000
  // peers, and growing into it would copy it again and again.
  std::string out;
  out.reserve(w.text().size() + snapshot->peer_metrics.size() + rest.text().size());
  out += w.text();
  out += snapshot->peer_metrics;
  out += rest.text();
  return out;
}

}  // namespace corvane::device
