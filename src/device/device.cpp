#include "device/device.hpp"

#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "device/metrics.hpp"
#include "device/plan.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/process/process.hpp"
#include "platform/time/time.hpp"
#include "util/redact.hpp"

namespace corvane::device {
namespace {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoDevice = "no WireGuard device is set (CORVANE_WG_DEVICE)";

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The interface's index changes when it is deleted and made again (wg-quick down and up).
// Only visible from the network namespace the device lives in.
std::optional<std::string> ReadIfindex(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/ifindex");
  std::string index;
  if (!(in >> index)) return std::nullopt;
  return index;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string HideKeys(std::string_view text) { return util::HideKeys(text, "(hidden)"); }

Device::Device(Settings settings, ClientReader read_clients)
    : settings_(std::move(settings)), read_clients_(std::move(read_clients)) {}

Device::~Device() { worker_.reset(); }

void Device::FileWritten(std::string_view text) {
  auto state = std::make_shared<const std::string>(text);
  {
    std::lock_guard lock(state_mutex_);
    file_ = std::move(state);
    ++generation_;
  }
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
    ifindex_ = ReadIfindex(settings_.name);
  }
  Error err = Apply(text);
  worker_ = std::make_unique<ApplyWorker>([this](const std::string& t) { (void)Apply(t); },
                                          settings_.min_apply_interval);
  started_.store(true, std::memory_order_release);
  return err;
}

void Device::WaitForApplies() {
  if (worker_) worker_->WaitIdle();
}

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
  std::string message = HideKeys(Trimmed(outcome.err));
  if (message.empty()) {
    message = outcome.signal != 0 ? "wg was ended by signal " + std::to_string(outcome.signal)
                                  : "wg exited with status " + std::to_string(outcome.exit_code);
  }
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
  if (!index) return;
  std::lock_guard lock(state_mutex_);
  if (ifindex_ && *ifindex_ != *index) {
    // Made again, by wg-quick from the file as it stands: it runs the file's settings now.
    running_quick_ = file_quick_;
    restart_reasons_.clear();
    ++generation_;
  }
  ifindex_ = std::move(index);
}

Result<Dump> Device::ReadDump(DumpSecrets secrets) {
  auto [out, err] = RunWg({"show", settings_.name, "dump"}, "");
  if (err) return {{}, err};
  return ParseDump(out, secrets);
}

Error Device::SetListenPort(int64_t port, int64_t running_port) {
  Error err = RunWg({"set", settings_.name, "listen-port", std::to_string(port)}, "").err;
  if (!err || running_port == 0) return err;
  // wireguard-go lets go of its port before it binds the new one, and listens on none when
  // that fails: the port the clients know is taken back.
  auto [now, read_err] = ReadDump(DumpSecrets::kDrop);
  if (read_err || now.listen_port == running_port) return err;
  if (Error back =
          RunWg({"set", settings_.name, "listen-port", std::to_string(running_port)}, "").err) {
    return Error(err.message() + "; listen port " + std::to_string(running_port) +
                 " could not be taken back: " + back.message());
  }
  return err;
}

std::vector<StepFailure> Device::Converge(const InterfaceFile& file) {
  std::vector<StepFailure> failures;
  auto failed = [&failures](std::string_view step, const Error& err) {
    failures.push_back({std::string(step), err.message()});
  };
  const std::optional<Wanted> wanted = ReadWanted(file.stripped);
  if (!wanted) {
    const bool port_apart =
        file.listen_port && *file.listen_port >= 0 && *file.listen_port <= 65535;
    const std::string text = port_apart ? WithoutListenPort(file.stripped) : file.stripped;
    if (Error err = RunWg({"syncconf", settings_.name, "/dev/stdin"}, text).err) {
      failed("syncconf", err);
    }
    if (!port_apart) return failures;
    auto [running, read_err] = ReadDump(DumpSecrets::kDrop);
    if (read_err) {
      failed("read", read_err);
    } else if (!ListenPortHolds(*file.listen_port, running.listen_port)) {
      if (Error err = SetListenPort(*file.listen_port, running.listen_port)) {
        failed(StepName(StepKind::kListenPort), err);
      }
    }
    return failures;
  }
  auto [running, read_err] = ReadDump(DumpSecrets::kKeep);
  if (read_err) {
    failed("read", read_err);
    return failures;
  }
  for (const Step& step : MakePlan(*wanted, running).steps) {
    Error err;
    if (step.kind == StepKind::kListenPort) {
      err = SetListenPort(*wanted->listen_port, running.listen_port);
    } else if (!step.set_args.empty()) {
      std::vector<std::string> args{"set", settings_.name};
      args.insert(args.end(), step.set_args.begin(), step.set_args.end());
      err = RunWg(std::move(args), "").err;
    } else {
      err = RunWg({"addconf", settings_.name, "/dev/stdin"}, step.addconf).err;
    }
    if (err) failed(StepName(step.kind), err);
  }
  return failures;
}

Error Device::Apply(const std::string& text) {
  CheckRecreated();
  InterfaceFile file = ReadInterfaceFile(text);
  ApplyRecord record;
  record.failures = Converge(file);
  record.time = platform::time::FormatRfc3339(platform::time::Now()).value;
  record.success = record.failures.empty();
  for (const StepFailure& failure : record.failures) {
    if (!record.error.empty()) record.error += "; ";
    record.error += failure.error;
  }
  const Error err = record.success ? Error() : Error(record.error);
  applies_.fetch_add(1, std::memory_order_relaxed);
  if (err) {
    failed_applies_.fetch_add(1, std::memory_order_relaxed);
    for (const StepFailure& failure : record.failures) {
      log::Error("failed to apply interface file to device",
                 {{"device", settings_.name}, {"err", failure.error}, {"step", failure.step}});
    }
  } else {
    log::Debug("applied interface file to device", {{"device", settings_.name}});
  }
  std::lock_guard lock(state_mutex_);
  ++applies_done_;
  last_apply_ = std::move(record);
  restart_reasons_ = ChangedQuickSettings(running_quick_, file.quick);
  file_quick_ = std::move(file.quick);
  ++generation_;
  return err;
}

std::shared_ptr<const Device::Snapshot> Device::Read() {
  std::lock_guard read_lock(read_mutex_);
  const Clock::time_point now = Clock::now();
  bool reread = true;
  {
    std::lock_guard lock(state_mutex_);
    if (snapshot_ && now - snapshot_->read_at < settings_.status_max_age) {
      if (snapshot_->generation == generation_) return snapshot_;
      // Only an apply changes the device; other changes (a write waiting for its apply, a
      // client renamed) only change how the same read is shown.
      reread = snapshot_->applies != applies_done_;
    }
  }
  auto snapshot = std::make_shared<Snapshot>();
  if (!reread) {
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
      snapshot->applies = applies_done_;
    }
    snapshot->read_at = now;
    snapshot->dump = ReadDump(DumpSecrets::kDrop);
  }
  Render(*snapshot);
  snapshot_ = snapshot;
  return snapshot;
}

Owners Device::ReadOwners(Snapshot& snapshot) {
  Owners owners;
  if (!read_clients_) return owners;
  auto [clients, err] = read_clients_();
  if (err) return owners;
  snapshot.clients = clients.size();
  snapshot.enabled = 0;
  if (configured()) owners.reserve(clients.size());
  for (model::Client& client : clients) {
    if (client.Enable) ++*snapshot.enabled;
    if (configured()) {
      owners.emplace(std::move(client.PublicKey),
                     Owner{std::move(client.Id), std::move(client.Name)});
    }
  }
  return owners;
}

std::vector<std::string> Device::Differences(const std::shared_ptr<const std::string>& file,
                                             const Dump& dump) const {
  std::vector<std::string> differences;
  if (!configured() || !file) return differences;
  const InterfaceFile written = ReadInterfaceFile(*file);
  auto [key, key_err] = platform::crypto::KeyFromText(written.private_key);
  auto [public_key, public_err] =
      key_err ? Result<platform::crypto::Key>{{}, key_err} : platform::crypto::PublicKey(key);
  if (public_err || dump.public_key != platform::crypto::KeyText(public_key)) {
    differences.emplace_back("publicKey");
  }
  if (!written.listen_port || !ListenPortHolds(*written.listen_port, dump.listen_port)) {
    differences.emplace_back("listenPort");
  }
  return differences;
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
    snapshot.generation = generation_;
  }
  const bool read_ok = !snapshot.dump.err;
  const Owners owners = ReadOwners(snapshot);
  const std::vector<std::string> differences =
      read_ok ? Differences(file, snapshot.dump.value) : std::vector<std::string>();
  snapshot.status_json = RenderStatus({.device = settings_.name,
                                       .dump = snapshot.dump,
                                       .owners = owners,
                                       .last_apply = last_apply,
                                       .differences = differences,
                                       .restart_reasons = restart_reasons});
  if (read_ok && configured()) snapshot.peer_metrics = PeerMetrics(snapshot.dump.value, owners);
}

std::string Device::StatusJson() { return Read()->status_json; }

void Device::WriteMetrics(platform::prometheus::Writer& writer) {
  const std::shared_ptr<const Snapshot> snapshot = Read();
  bool restart_needed = false;
  {
    std::lock_guard lock(state_mutex_);
    restart_needed = !restart_reasons_.empty();
  }
  WriteDeviceMetrics(writer, {.clients = snapshot->clients,
                              .enabled = snapshot->enabled,
                              .applies = applies_.load(std::memory_order_relaxed),
                              .failed_applies = failed_applies_.load(std::memory_order_relaxed),
                              .device = settings_.name,
                              .device_up = !snapshot->dump.err,
                              .restart_needed = restart_needed,
                              .peer_metrics = snapshot->peer_metrics});
}

}  // namespace corvane::device
