/*
 * Checks how the service lists client records: which directory entries count, which are logged
 * instead, and in what order the rest come back. The fixture puts raw files into a temporary
 * directory, calls ReadClients, and compares the client names and the captured log lines. Entries
 * whose name is no UUID are passed over in silence; a UUID name whose content cannot be read costs
 * one error line but does not fail the call. A directory that cannot be listed does fail it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/service.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace stdfs = std::filesystem;

// A configuration directory of its own, with the log lines of the test captured.
class ReadClientsTest : public ::testing::Test {
 protected:
  Result<std::vector<model::Client>> ReadClients() const { return service_->ReadClients(); }

  void Write(const std::string& name, const std::string& content) const {
    dir_.Write(name, content);
  }
  // A stored client record with the given id, name and creation time.
  void WriteClient(const std::string& id, const std::string& name,
                   const std::string& created) const {
    // Written as text past the service, so the timestamp reaches the reader exactly as given,
    // offset included. Nothing is escaped: a name with a quote or backslash would break the
    // record.
    Write(id, "{\n  \"id\": \"" + id + "\",\n  \"name\": \"" + name +
                  "\",\n  \"enable\": true,\n  \"allowedIPs\": [\"0.0.0.0/0\"],\n"
                  "  \"address\": [\"10.6.6.2/32\"],\n  \"created\": \"" +
                  created + "\",\n  \"updated\": \"" + created + "\"\n}");
  }
  std::vector<std::string> Names(const std::vector<model::Client>& clients) const {
    std::vector<std::string> names;
    for (const model::Client& client : clients) names.push_back(client.Name);
    return names;
  }

  testing_support::TempDir dir_{"corvane-list"};
  // Declared before the service, so the capture is in place when the service is built and outlives
  // it; lines_ refers into it and must follow it.
  testing_support::LogCapture log_;
  std::vector<std::string>& lines_ = log_.lines();
  std::unique_ptr<core::Service> service_ = testing_support::MakeService(dir_.path());
};

TEST_F(ReadClientsTest, OnlyReadableClientRecordsNewestFirst) {
  const std::string bad_file = "0b2c9a1e-0000-4000-8000-000000000001";
  const std::string sub_dir = "1b2c9a1e-0000-4000-8000-000000000002";
  Write("server.json", R"({"listenPort": 51820})");
  Write("wg0.conf", "[Interface]\n");
  Write("notes.txt", "hello");
  Write(bad_file, "this is no client record");
  // A directory with a record's name is taken for a record and fails on reading.
  stdfs::create_directory(dir_ / sub_dir);
  // Byte order of the names is the reverse of their age.
  WriteClient("aaaaaaaa-0000-4000-8000-000000000003", "older", "2024-03-03T08:00:00Z");
  WriteClient("bbbbbbbb-0000-4000-8000-000000000004", "newer", "2024-03-06T18:20:00Z");

  auto [clients, err] = ReadClients();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Names(clients), (std::vector<std::string>{"newer", "older"}));

  // One line per unreadable record, in directory order, naming the entry and not its path.
  ASSERT_EQ(lines_.size(), 2u);
  const std::string paths[] = {bad_file, sub_dir};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines_[i]);
    EXPECT_NE(lines_[i].find("level=error"), std::string::npos);
    EXPECT_NE(lines_[i].find("msg=\"failed to deserialize client\""), std::string::npos);
    EXPECT_NE(lines_[i].find(" err="), std::string::npos);
    const size_t path_at = lines_[i].find(" path=");
    ASSERT_NE(path_at, std::string::npos);
    // 6 is the length of " path="; the value runs to the next space, or to the end of the line if
    // there is none.
    const std::string path_value = lines_[i].substr(path_at + 6);
    EXPECT_EQ(path_value.substr(0, path_value.find(' ')), paths[i]);
  }
}

TEST_F(ReadClientsTest, SortsByInstantWhateverTheOffset) {
  // 09:30+02:00 is 07:30Z: earlier than 08:00Z although its text sorts later.
  WriteClient("6ba7b810-9dad-11d1-80b4-00c04fd430c1", "utc-eight", "2024-03-03T08:00:00Z");
  WriteClient("6ba7b810-9dad-11d1-80b4-00c04fd430c2", "plus-two", "2024-03-03T09:30:00+02:00");
  WriteClient("6ba7b810-9dad-11d1-80b4-00c04fd430c3", "nanos", "2024-03-03T08:00:00.000000001Z");
  WriteClient("6ba7b810-9dad-11d1-80b4-00c04fd430c4", "never-set", "0001-01-01T00:00:00Z");
  // 07:45-01:00 is 08:45Z, the newest of all. The order by instant is then 08:00 plus one
  // nanosecond, 08:00, 07:30 and the year 1.
  WriteClient("6ba7b810-9dad-11d1-80b4-00c04fd430c5", "minus-one", "2024-03-03T07:45:00-01:00");
  auto [clients, err] = ReadClients();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Names(clients),
            (std::vector<std::string>{"minus-one", "nanos", "utc-eight", "plus-two", "never-set"}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ReadClientsTest, EveryUuidFormIsListed) {
  WriteClient("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "upper", "2024-01-01T00:00:01Z");
  WriteClient("6ba7b8109dad11d180b400c04fd430c8", "bare", "2024-01-01T00:00:02Z");
  WriteClient("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "braced", "2024-01-01T00:00:03Z");
  WriteClient("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "urn", "2024-01-01T00:00:04Z");
  // With ".json" appended the name is no UUID, so this record stays out of the list although it is
  // the newest.
  WriteClient("6ba7b810-9dad-11d1-80b4-00c04fd430c8.json", "suffixed", "2024-01-01T00:00:05Z");
  auto [clients, err] = ReadClients();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Names(clients), (std::vector<std::string>{"urn", "braced", "bare", "upper"}));
}

TEST_F(ReadClientsTest, NoClientsIsAnEmptyList) {
  // Neither name is a client id, so both are skipped before their content matters and neither is
  // logged as unreadable.
  Write("server.json", "{}");
  Write("wg0.conf", "");
  auto [clients, err] = ReadClients();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(clients.empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ReadClientsTest, UnreadableDirectoryIsAnError) {
  // Removed while the service runs: the store's directory is gone, not merely empty.
  stdfs::remove(dir_.path());
  auto [clients, err] = ReadClients();
  EXPECT_TRUE(err);
  EXPECT_TRUE(clients.empty());
}

}  // namespace
}  // namespace corvane::core
