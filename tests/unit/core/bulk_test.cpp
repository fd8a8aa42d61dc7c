// One action over many clients, decided over a state in memory: the body as decoded, then
// each id's step in the request's order, and the answer listing them; then over real files,
// one commit for them all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bulk.hpp"
#include "core/service.hpp"
#include "core/state.hpp"
#include "platform/time/time.hpp"
#include "support/records.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

using testing_support::At;
using testing_support::CountingSources;
using testing_support::StoredClient;
using testing_support::StoredServer;

// All five ids are well-formed UUIDs, so an id check passes them and each case turns on what the
// state holds. kMissing is the one TestState leaves out.
constexpr const char* kOn = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kOff = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kBroken = "cccccccc-0000-4000-8000-000000000003";
constexpr const char* kMissing = "dddddddd-0000-4000-8000-000000000004";
constexpr const char* kInvalid = "eeeeeeee-0000-4000-8000-000000000005";
constexpr const char* kKey = "b3duLWtleS1vZi10aGUtb3duZXItMDAwMDAwMDAwMDA=";

// Builds one record for each outcome a bulk step can meet: enabled, disabled, stored but not valid
// for an update, and stored but unreadable. The readable ones go through Put; the unreadable one
// is only a name with its error.
State TestState() {
  State state;
  model::Client on = StoredClient(kOn, "one", "10.6.6.2/32");
  model::Client off = StoredClient(kOff, "two", "10.6.6.3/32");
  off.Enable = false;
  // A stored record that an update would refuse: its name is too short.
  model::Client invalid = StoredClient(kInvalid, "x", "10.6.6.5/32");
  for (model::Client* c : {&on, &off, &invalid}) {
    c->PresharedKey = kKey;
    // Put gets a copy of the id to move from, so the record passed beside it keeps its own Id.
    std::string name = c->Id;
    state.Put(std::move(name), *c);
  }
  // This error text must come back unchanged as the reason when a switch meets kBroken.
  state.unreadable.emplace_back(kBroken, Error(ErrorKind::kIo, "decode: unexpected end"));
  state.server = StoredServer();
  return state;
}

// Decoding is strict: both members are required, unknown ones are refused, and a wrong type is
// named together with its place, as in ids[1]. Repeated ids collapse to their first position, so
// b, a, b, c, a becomes b, a, c. An empty list is valid, and the order of the members does not
// matter.
TEST(BindBulkRequestTest, Table) {
  struct Case {
    const char* body;
    std::string err;  // empty: decoded
    BulkAction action = BulkAction::kEnable;
    std::vector<std::string> ids = {};
  };
  const Case cases[] = {
      {R"({"action":"disable","ids":["b","a","b","c","a"]})",
       "",
       BulkAction::kDisable,
       {"b", "a", "c"}},
      {R"({"ids":[],"action":"delete"})", "", BulkAction::kDelete, {}},
      {R"({"action":"enable","ids":["a"]})", "", BulkAction::kEnable, {"a"}},
      {R"([1])", "bulk request: expected an object, got an array"},
      {R"({"action":"toggle","ids":[]})",
       "bulk request: action must be \"enable\", \"disable\" or \"delete\""},
      {R"({"action":true,"ids":[]})",
       "bulk request: action must be \"enable\", \"disable\" or \"delete\""},
      {R"({"action":"enable","ids":"a"})", "bulk request: ids must be an array, got a string"},
      {R"({"action":"enable","ids":["a",2]})",
       "bulk request: ids[1] must be a string, got a number"},
      {R"({"action":"enable"})", "bulk request: ids is missing"},
      {R"({"ids":[]})", "bulk request: action is missing"},
      {R"({"action":"enable","ids":[],"id":"a"})", "bulk request: unknown member \"id\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [request, err] = BindBulkRequest(c.body);
    EXPECT_EQ(err.message(), c.err);
    // A refused body must also carry the undecodable kind; its request is not looked at.
    if (!c.err.empty()) {
      EXPECT_EQ(err.kind(), ErrorKind::kUndecodable);
      continue;
    }
    EXPECT_EQ(request.action, c.action);
    EXPECT_EQ(request.ids, c.ids);
  }
  // Text that is not JSON at all is undecodable too, as is one id too many.
  EXPECT_EQ(BindBulkRequest("{\"action\":").err.kind(), ErrorKind::kUndecodable);
  std::string many = R"({"action":"enable","ids":[)";
  // The <= is deliberate: it writes one id more than the limit, 0 to 10000, which is 10001. All
  // are different, so dropping repeats cannot bring the list back under the limit.
  for (size_t i = 0; i <= kMaxBulkIds; ++i)
    many += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  EXPECT_EQ(BindBulkRequest(many).err.message(),
            "bulk request: ids holds 10001 entries, at most 10000 are allowed");
}

// The plan holds one step per id in the request's order, and a failed id does not stop those after
// it. The state is const and shared by all cases, so planning one action cannot affect the next.
TEST(PlanBulkTest, Table) {
  using Kind = BulkStep::Kind;
  struct Step {
    std::string id;
    Kind kind;
    std::string err;
  };
  struct Case {
    const char* what;
    BulkAction action;
    std::vector<Step> steps;
  };
  // Switching has to read and validate the record, so kBroken and kInvalid fail there. Deleting
  // needs only the stored file, so both can be removed. "../server" fails the UUID check and gets
  // that reason, not "client not found".
  const Case cases[] = {
      {"disable: the enabled one switched, the disabled one left alone",
       BulkAction::kDisable,
       {{kOn, Kind::kPut, ""},
        {kOff, Kind::kUnchanged, ""},
        {kMissing, Kind::kFailed, "client not found"},
        {kBroken, Kind::kFailed, "decode: unexpected end"},
        {"../server", Kind::kFailed, "invalid client id: not a UUID"},
        {kInvalid, Kind::kFailed, "failed to validate client"}}},
      {"enable: the disabled one switched",
       BulkAction::kEnable,
       {{kOff, Kind::kPut, ""},
        {kOn, Kind::kUnchanged, ""},
        {kMissing, Kind::kFailed, "client not found"}}},
      {"delete: every stored file, readable or not",
       BulkAction::kDelete,
       {{kInvalid, Kind::kRemove, ""},
        {kBroken, Kind::kRemove, ""},
        {kMissing, Kind::kFailed, "client not found"},
        {kOn, Kind::kRemove, ""}}},
  };
  const State state = TestState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BulkRequest request;
    request.action = c.action;
    // The ids to request are taken from the expected steps, so each table row is both input and
    // expectation.
    for (const Step& step : c.steps) request.ids.push_back(step.id);
    CountingSources counting;
    // A fixed time makes the Updated stamp of a switched record predictable.
    counting.now = At("2024-04-01T00:00:00Z");
    const BulkPlan plan = PlanBulk(state, request, counting.sources());
    ASSERT_EQ(plan.steps.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(c.steps[i].id);
      const BulkStep& step = plan.steps[i];
      EXPECT_EQ(step.id, c.steps[i].id);
      EXPECT_EQ(step.kind, c.steps[i].kind);
      EXPECT_EQ(step.err.message(), c.steps[i].err);
      // Only a put step carries a record to compare.
      if (step.kind != Kind::kPut) continue;
      // As an update of the stored record with only `enable` changed would store it.
      const model::Client& stored = state.clients[state.Find(step.id)];
      model::Client expected = stored;
      expected.Enable = c.action == BulkAction::kEnable;
      expected.Updated = counting.now;
      // Comparing the stored JSON covers every field that reaches the disk at once, so a switch
      // that altered anything besides Enable and Updated would show.
      EXPECT_EQ(model::ToJson(step.record, model::JsonLayout::kStored).value,
                model::ToJson(expected, model::JsonLayout::kStored).value);
    }
  }
}

// Ties the bulk path to the single one: disabling kOn through PlanBulk must give the same stored
// record as UpdateClient does for the same input. Both use the same sources and therefore the same
// time; a rule added to only one of the two paths can make them differ here.
TEST(PlanBulkTest, TheSwitchedRecordIsTheUpdatedOne) {
  const State state = TestState();
  CountingSources counting;
  counting.now = At("2024-04-01T00:00:00Z");
  const model::Client& stored = state.clients[state.Find(kOn)];
  model::Client input = stored;
  input.Enable = false;
  const Decision<model::Client> updated = UpdateClient(state, stored, input, counting.sources());
  ASSERT_FALSE(updated.err);
  const BulkPlan plan = PlanBulk(state, {BulkAction::kDisable, {kOn}}, counting.sources());
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(model::ToJson(plan.steps[0].record, model::JsonLayout::kStored).value,
            model::ToJson(updated.record, model::JsonLayout::kStored).value);
}

TEST(BulkAnswerJsonTest, EachIdInOrderWithItsReason) {
  BulkOutcome outcome;
  outcome.results = {{kOn, {}},
                     {kMissing, Error(ErrorKind::kNotFound, "client not found")},
                     {"a\"b", Error(ErrorKind::kInvalidInput, "invalid client id: not a UUID")}};
  outcome.changed = 1;
  const std::string json =
      BulkAnswerJson(outcome, [](const Error& err) { return "<" + err.message() + ">"; });
  EXPECT_EQ(
      json,
      std::string(R"({"results":[{"id":")") + kOn + R"(","ok":true},{"id":")" + kMissing +
          R"(","ok":false,"error":"\u003cclient not found\u003e"},)" +
          R"({"id":"a\"b","ok":false,"error":"\u003cinvalid client id: not a UUID\u003e"}],"changed":1})");
}

// Counts AfterCommit calls and, separately, adds up the client changes they carry. One call with
// 50 clients and 50 calls with one each therefore look different.
class Counter : public ChangeObserver {
 public:
  void AfterCommit(const Committed& committed) override {
    ++commits;
    clients += committed.clients.size();
  }
  int commits = 0;
  size_t clients = 0;
};

// Every switch and removal of one request is one commit: one write of the interface file,
// one call of the observers.
TEST(BulkClientsTest, OneCommitForTheWholeRequest) {
  testing_support::TempDir dir{"corvane-bulk"};
  auto service = testing_support::MakeService(dir.path());
  // The records are written straight to the store, before the hook and the observer are
  // registered, so the setup does not add to the counts.
  ASSERT_FALSE(service->store().Write("server.json", StoredServer()));
  std::vector<std::string> ids;
  for (int i = 1; i <= 50; ++i) {
    std::string n = std::to_string(i);
    // Pads the number to the twelve digits of a UUID's last group: 7 gives eleven zeros and "7",
    // 50 gives ten zeros and "50".
    ids.push_back("cccccccc-0000-4000-8000-" + std::string(12 - n.size(), '0') + n);
    model::Client c = StoredClient(ids.back(), "stored-" + n, "10.6." + n + ".2/32");
    c.PresharedKey = kKey;
    ASSERT_FALSE(service->store().Write(ids.back(), c));
  }
  int writes = 0;
  std::string written;
  service->OnInterfaceWritten([&](const std::string& text) {
    ++writes;
    written = text;
  });
  Counter counter;
  // The service is handed a plain pointer to a local object, so counter has to stay alive for
  // every commit that follows.
  service->AddObserver(&counter);

  BulkRequest request{BulkAction::kDisable, ids};
  // One unknown id among fifty good ones: the call as a whole still succeeds, and the failure
  // appears only in that id's own result, the 51st.
  request.ids.push_back(kMissing);
  auto [outcome, err] = service->BulkClients(request);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(outcome.changed, 50u);
  ASSERT_EQ(outcome.results.size(), 51u);
  EXPECT_EQ(outcome.results.back().err.message(), "client not found");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(counter.commits, 1);
  EXPECT_EQ(counter.clients, 50u);
  // A disabled client gets no peer section, so with all fifty switched off none is left in the
  // interface file.
  EXPECT_EQ(written.find("[Peer]"), std::string::npos);
  for (const std::string& id : ids) EXPECT_FALSE(service->ReadClient(id).value.Enable) << id;

  // Nothing to change: nothing written, nobody told.
  ASSERT_FALSE(service->BulkClients({BulkAction::kDisable, ids}).err);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(counter.commits, 1);

  // The two clients are already disabled, yet removing them still counts as a change: one more
  // write and one more commit for both together, leaving 50 - 2 = 48 records.
  ASSERT_FALSE(service->BulkClients({BulkAction::kDelete, {ids[0], ids[1]}}).err);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(counter.commits, 2);
  EXPECT_EQ(service->ReadClients().value.size(), 48u);
}

}  // namespace
}  // namespace corvane::core
