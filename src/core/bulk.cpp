/*
 * Turns one request over many clients into a decision per id and then into a JSON answer. The body
 * is decoded strictly into an action and a list of distinct ids, which are then checked against a
 * state already read, and each id gets its own step. Nothing here touches the disk: the caller
 * carries out the steps, collects the errors and hands the outcome back to be written as JSON. A
 * fault in the body refuses the whole request, while a fault with one id marks that id alone.
 */
#include "core/bulk.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json.hpp>

#include "platform/json/json.hpp"
#include "storage/file.hpp"

namespace corvane::core {
namespace {

namespace json = boost::json;

Error BadBody(std::string text) {
  return Error(ErrorKind::kUndecodable, "bulk request: " + std::move(text));
}

}  // namespace

// Decoding stops at the first fault found. An unknown member is refused rather than skipped, so a
// misspelt name cannot pass unnoticed.
Result<BulkRequest> BindBulkRequest(std::string_view body) {
  auto [value, err] = platform::json::Parse(body);
  if (err) return {{}, err.WithKind(ErrorKind::kUndecodable)};
  if (!value.is_object()) {
    return {{}, BadBody("expected an object, got " + std::string(platform::json::KindName(value)))};
  }
  BulkRequest request;
  bool has_action = false;
  bool has_ids = false;
  for (const auto& member : value.as_object()) {
    const std::string_view key = member.key();
    const json::value& field = member.value();
    if (key == "action") {
      const json::string* action = field.if_string();
      if (action != nullptr && *action == "enable") {
        request.action = BulkAction::kEnable;
      } else if (action != nullptr && *action == "disable") {
        request.action = BulkAction::kDisable;
      } else if (action != nullptr && *action == "delete") {
        request.action = BulkAction::kDelete;
      } else {
        return {{}, BadBody("action must be \"enable\", \"disable\" or \"delete\"")};
      }
      has_action = true;
    } else if (key == "ids") {
      const json::array* ids = field.if_array();
      if (ids == nullptr) {
        return {
            {},
            BadBody("ids must be an array, got " + std::string(platform::json::KindName(field)))};
      }
      // The limit applies to the list as sent, before repeats are dropped: 10001 copies of one id
      // are refused.
      if (ids->size() > kMaxBulkIds) {
        return {{},
                BadBody("ids holds " + std::to_string(ids->size()) + " entries, at most " +
                        std::to_string(kMaxBulkIds) + " are allowed")};
      }
      // The views point into the parsed document, which lives until the function returns, so no id
      // is copied just to be compared.
      std::unordered_set<std::string_view> seen;
      request.ids.clear();
      request.ids.reserve(ids->size());
      for (size_t i = 0; i < ids->size(); ++i) {
        const json::string* id = (*ids)[i].if_string();
        if (id == nullptr) {
          return {{},
                  BadBody("ids[" + std::to_string(i) + "] must be a string, got " +
                          std::string(platform::json::KindName((*ids)[i])))};
        }
        // insert reports true only for a first sighting, so ["a","b","a"] becomes a, b.
        if (seen.insert(std::string_view(*id)).second) request.ids.emplace_back(*id);
      }
      has_ids = true;
    } else {
      return {{}, BadBody("unknown member \"" + std::string(key) + "\"")};
    }
  }
  if (!has_action) return {{}, BadBody("action is missing")};
  // Only a missing list is an error. An empty one passes and leads to a plan without steps.
  if (!has_ids) return {{}, BadBody("ids is missing")};
  return {std::move(request), {}};
}

BulkPlan PlanBulk(const State& state, const BulkRequest& request, const Sources& sources) {
  BulkPlan plan;
  // Maps a record name to its position, which is the same in state.names and state.clients. The
  // keys are views into the state, so the state must stay unchanged while the plan is made.
  std::unordered_map<std::string_view, size_t> listed;
  listed.reserve(state.names.size());
  for (size_t i = 0; i < state.names.size(); ++i) listed.emplace(state.names[i], i);
  std::unordered_map<std::string_view, const Error*> unreadable;
  for (const auto& [name, err] : state.unreadable) unreadable.emplace(name, &err);

  // Switching moves no address, so one book serves every update of the change.
  std::optional<AddressBook> book;
  if (request.action != BulkAction::kDelete) book.emplace(state, model::Server{}, plan.lines);
  const bool enable = request.action == BulkAction::kEnable;

  plan.steps.reserve(request.ids.size());
  for (const std::string& id : request.ids) {
    BulkStep& step = plan.steps.emplace_back();
    // A new step has the kind kFailed, so the branches that refuse an id only need to set the
    // error.
    step.id = id;
    if (!storage::IsClientRecordName(id)) {
      step.err = Error(ErrorKind::kInvalidInput, "invalid client id: not a UUID");
      continue;
    }
    const auto at = listed.find(id);
    if (at == listed.end()) {
      // An id that is not listed may still have a file that could not be read. Deletion goes ahead
      // without its content, while switching needs the record and so reports the read error.
      const auto broken = unreadable.find(id);
      if (broken == unreadable.end()) {
        step.err = Error(ErrorKind::kNotFound, "client not found");
      } else if (request.action == BulkAction::kDelete) {
        step.kind = BulkStep::Kind::kRemove;
      } else {
        step.err = *broken->second;
      }
      continue;
    }
    if (request.action == BulkAction::kDelete) {
      step.kind = BulkStep::Kind::kRemove;
      continue;
    }
    const model::Client& stored = state.clients[at->second];
    // No update is decided for a client already as asked: the step carries no error and causes no
    // write.
    if (stored.Enable == enable) {
      step.kind = BulkStep::Kind::kUnchanged;
      continue;
    }
    model::Client input = stored;
    input.Enable = enable;
    Decision<model::Client> updated = UpdateClient(*book, stored, std::move(input), sources);
    // The lines are taken over before the error is looked at, so a refused update is logged too.
    plan.lines.insert(plan.lines.end(), updated.lines.begin(), updated.lines.end());
    if (updated.err) {
      step.err = updated.err;
      continue;
    }
    step.kind = BulkStep::Kind::kPut;
    step.record = std::move(updated.record);
  }
  return plan;
}

std::string BulkAnswerJson(const BulkOutcome& outcome,
                           const std::function<std::string(const Error&)>& reason) {
  std::string out = "{\"results\":[";
  // A guess of 64 bytes per result plus 32 for the frame, 224 for three results. Longer ids or
  // errors merely make the string grow.
  out.reserve(outcome.results.size() * 64 + 32);
  for (size_t i = 0; i < outcome.results.size(); ++i) {
    const BulkResult& result = outcome.results[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    platform::json::AppendString(out, result.id);
    if (!result.err) {
      out += ",\"ok\":true}";
      continue;
    }
    out += ",\"ok\":false,\"error\":";
    platform::json::AppendString(out, reason(result.err));
    out += '}';
  }
  out += "],\"changed\":";
  out += std::to_string(outcome.changed);
  out += '}';
  return out;
}

}  // namespace corvane::core
