// What the status route answers of one read of the device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "device/dump.hpp"
#include "platform/result.hpp"

namespace corvane::device {

// The stored client a peer belongs to.
struct Owner {
  std::string id;
  std::string name;
};
using Owners = std::unordered_map<std::string, Owner>;  // by public key

// A step of an apply that the device refused ("read" when it could not be read at all).
struct StepFailure {
  std::string step;
  std::string error;
};

struct ApplyRecord {
  std::string time;  // RFC 3339
  bool success = false;
  std::string error;
  std::vector<StepFailure> failures;  // in the order the steps ran
};

struct StatusView {
  std::string_view device;  // empty without a device
  const Result<Dump>& dump;
  const Owners& owners;
  const std::optional<ApplyRecord>& last_apply;
  const std::vector<std::string>& differences;      // from the interface file
  const std::vector<std::string>& restart_reasons;  // settings only a restart applies
};

// The status as compact JSON. The dump's secrets are never part of it.
std::string RenderStatus(const StatusView& view);

}  // namespace corvane::device
