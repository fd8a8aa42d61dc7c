// The record rules read from tests/data/record_rules.json, the table that the web interface's
// tests run too: the browser must accept exactly what the service accepts. Each case goes in
// as a request body would, so the codec's reading of the input is part of what is checked.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "model/model.hpp"
#include "platform/json/json.hpp"

namespace corvane::model {
namespace {

namespace json = boost::json;

const json::object& Rules() {
  static const json::value rules = [] {
    const char* dir = std::getenv("CORVANE_TEST_DATA");
    const std::string path = std::string(dir ? dir : "tests/data") + "/record_rules.json";
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto [value, err] = platform::json::Parse(text);
    if (err || !value.is_object()) {
      ADD_FAILURE() << "cannot read " << path << ": " << err.message();
      return json::value(json::object());
    }
    return value;
  }();
  return rules.as_object();
}

std::vector<std::string> Messages(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) out.push_back(e.message());
  return out;
}

// Runs every case of one record kind; `validate` binds a body and returns its violations.
template <typename Validate>
void RunCases(std::string_view kind, Validate validate) {
  const json::value* table = Rules().if_contains(kind);
  ASSERT_TRUE(table && table->is_object()) << "no table for " << kind;
  const json::object& valid = table->at("valid").as_object();
  const json::array& cases = table->at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  ASSERT_TRUE(validate(json::serialize(valid)).empty()) << "the valid " << kind << " is not";

  for (const json::value& item : cases) {
    const json::object& c = item.as_object();
    json::object record = valid;
    record[c.at("field").as_string()] = c.at("input");
    std::vector<std::string> expected;
    for (const json::value& message : c.at("errors").as_array()) {
      expected.emplace_back(message.as_string());
    }
    EXPECT_EQ(validate(json::serialize(record)), expected) << kind << " case " << item;
  }
}

TEST(RecordRulesTest, Client) {
  RunCases("client", [](const std::string& body) {
    auto [client, err] = BindClient(body);
    EXPECT_FALSE(err) << body << ": " << err.message();
    return Messages(IsValid(client));
  });
}

TEST(RecordRulesTest, Server) {
  RunCases("server", [](const std::string& body) {
    auto [server, err] = BindServer(body);
    EXPECT_FALSE(err) << body << ": " << err.message();
    return Messages(IsValid(server));
  });
}

}  // namespace
}  // namespace corvane::model
