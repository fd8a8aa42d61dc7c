// One action over many clients at once: the request as decoded, the decision for each id
// over the state read under the change lock, and the answer listing each id's outcome.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/operations.hpp"
#include "core/state.hpp"
#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::core {

enum class BulkAction { kEnable, kDisable, kDelete };

// The most ids one request may name: enough for every client a server holds in practice,
// few enough that the answer stays small.
inline constexpr size_t kMaxBulkIds = 10000;

struct BulkRequest {
  BulkAction action = BulkAction::kEnable;
  std::vector<std::string> ids;  // each once, in the order first named
};

// {"action": "enable" | "disable" | "delete", "ids": ["...", ...]}; anything else fails
// with ErrorKind::kUndecodable, saying what is wrong.
Result<BulkRequest> BindBulkRequest(std::string_view body);

// What the change does for one id.
struct BulkStep {
  enum class Kind {
    kFailed,     // `err` says why; nothing is written for it
    kUnchanged,  // already in the state asked for
    kPut,        // `record` is written
    kRemove,     // its record file is removed
  };
  std::string id;
  Kind kind = Kind::kFailed;
  model::Client record;
  Error err;
};

// One step per id of the request, in its order. Enabling and disabling decide as an update
// of the stored record with only `enable` changed would; a record that could not be read can
// still be deleted, as a single deletion removes it.
struct BulkPlan {
  std::vector<BulkStep> steps;
  std::vector<Line> lines;  // to log, in order
};
BulkPlan PlanBulk(const State& state, const BulkRequest& request, const Sources& sources);

// One id's outcome as the answer lists it.
struct BulkResult {
  std::string id;
  Error err;  // none: done (changed, or already so)
};
// What a bulk change did: each id's outcome in the request's order, and how many records it
// wrote or removed.
struct BulkOutcome {
  std::vector<BulkResult> results;
  size_t changed = 0;
};
// {"results":[{"id":"...","ok":true},{"id":"...","ok":false,"error":"..."}],"changed":N},
// each failure's text given by `reason`.
std::string BulkAnswerJson(const BulkOutcome& outcome,
                           const std::function<std::string(const Error&)>& reason);

}  // namespace corvane::core
