// Operations that read every client record once where they used to read them twice or three
// times must leave the same files and log the same lines as the repeated reads did.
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
using testing_support::LogCapture;
using testing_support::MakeService;
using testing_support::TempDir;

constexpr const char* kServer = R"({"address":["10.6.6.1/24"],"listenPort":51820,"mtu":0,
  "privateKey":"cHJpdmF0ZS1rZXktb2YtdGhlLXNlcnZlci0wMDAwMDA=",
  "publicKey":"cHVibGljLWtleS1vZi10aGUtc2VydmVyLTAwMDAwMDA=","endpoint":"vpn.example.org:51820",
  "persistentKeepalive":16,"dns":null,"created":"2024-03-03T08:00:00Z",
  "updated":"2024-03-03T08:00:00Z"})";

std::string Current(const std::string& id, const std::string& address, const std::string& created) {
  return R"({"id":")" + id + R"(","name":"n-)" + id.substr(0, 4) +
         R"(","email":"","enable":true,"ignorePersistentKeepalive":false,)"
         R"("presharedKey":"cHJlc2hhcmVkLWtleS0wMDAwMDAwMDAwMDAwMDAwMDA=",)"
         R"("allowedIPs":["0.0.0.0/0"],"address":[")" +
         address +
         R"("],"privateKey":"","publicKey":"cHVibGljLWtleS0wMDAwMDAwMDAwMDAwMDAwMDAwMDA=",)"
         R"("created":")" +
         created + R"(","updated":")" + created + R"("})";
}

// A directory of every kind of entry the walks meet: current records (two with the same
// time), one in the text-list form, one in the shared-key form, undecodable texts, a record
// that is no regular file, an address that does not parse, and files that are no records.
void Populate(const TempDir& dir, bool older_forms) {
  dir.Write("server.json", kServer);
  dir.Write("wg0.conf", "[Interface]\n");
  dir.Write("notes.txt", "not a record");
  dir.Write("11111111-0000-4000-8000-000000000001",
            Current("11111111-0000-4000-8000-000000000001", "10.6.6.2/32", "2024-03-01T00:00:00Z"));
  dir.Write("22222222-0000-4000-8000-000000000002",
            Current("22222222-0000-4000-8000-000000000002", "10.6.6.3/32", "2024-03-02T00:00:00Z"));
  dir.Write("33333333-0000-4000-8000-000000000003",
            Current("33333333-0000-4000-8000-000000000003", "bad address", "2024-03-02T00:00:00Z"));
  // Upper-case hex: a record name all the same, kept in its own place in the name order.
  dir.Write(
      "4444444A-0000-4000-8000-000000000004",
      Current("4444444a-0000-4000-8000-000000000004", "10.6.6.4/32", "2024-02-01T00:00:00+02:00"));
  dir.Write("55555555-0000-4000-8000-000000000005", "{\"id\": 5");
  dir.Write("66666666-0000-4000-8000-000000000006", R"({"id":"x","enable":"yes"})");
  stdfs::create_directory(dir / "77777777-0000-4000-8000-000000000007");
  if (older_forms) {
    dir.Write("88888888-0000-4000-8000-000000000008",
              R"({"id":"88888888-0000-4000-8000-000000000008","name":"old","email":"",)"
              R"("enable":true,"allowedIPs":"0.0.0.0/0, ::/0","address":"10.6.6.8/32",)"
              R"("privateKey":"","publicKey":"","created":"2024-01-01T00:00:00Z",)"
              R"("updated":"2024-01-01T00:00:00Z"})");
    dir.Write("99999999-0000-4000-8000-000000000009",
              R"({"id":"99999999-0000-4000-8000-000000000009","name":"shared","email":"",)"
              R"("enable":false,"allowedIPs":["0.0.0.0/0"],"address":["10.6.6.9/32"],)"
              R"("privateKey":"","publicKey":"","created":"2024-01-02T00:00:00Z",)"
              R"("updated":"bad time"})");
  }
}

// The lines with the directory's own path taken out, so two directories compare.
std::vector<std::string> WithoutDir(std::vector<std::string> lines, const TempDir& dir) {
  const std::string path = dir.path().string();
  for (std::string& line : lines) {
    for (size_t at; (at = line.find(path)) != std::string::npos;)
      line.replace(at, path.size(), "DIR");
  }
  return lines;
}

std::vector<std::string> Contents(const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& name : dir.Entries()) {
    if (stdfs::is_directory(dir / name)) continue;
    out.push_back(name + "\n" + dir.Read(name));
  }
  return out;
}

TEST(OneReadTest, StartupStepsLogAndWriteAsTheThreeCallsInTurn) {
  for (bool older_forms : {false, true}) {
    SCOPED_TRACE(older_forms ? "with records to migrate" : "all current");
    TempDir one("corvane-steps-a");
    TempDir three("corvane-steps-b");
    Populate(one, older_forms);
    Populate(three, older_forms);

    std::vector<std::string> lines_three;
    {
      LogCapture log(LogCapture::Time::kDrop);
      auto service = MakeService(three.path());
      EXPECT_FALSE(service->MigrateInitialStructChange());
      EXPECT_FALSE(service->MigratePresharedKey());
      EXPECT_FALSE(service->UpdateServerConfigWg().err);
      lines_three = WithoutDir(log.lines(), three);
    }
    std::vector<std::string> lines_one;
    {
      LogCapture log(LogCapture::Time::kDrop);
      auto service = MakeService(one.path());
      EXPECT_FALSE(service->RunStartupSteps());
      lines_one = WithoutDir(log.lines(), one);
    }
    EXPECT_EQ(lines_one, lines_three);
    EXPECT_EQ(Contents(one), Contents(three));
    EXPECT_GT(lines_one.size(), 10u);
  }
}

TEST(OneReadTest, StartupStepsStopAtTheFirstFailure) {
  TempDir dir("corvane-steps-fail");
  dir.Write("server.json", "[]");
  auto service = MakeService(dir.path());
  auto failure = service->RunStartupSteps();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, Service::StartupStep::kMigrateInitialStructChange);
  EXPECT_EQ(failure->err, service->MigrateInitialStructChange());
}

// A creation renders from its one read plus the new record: the same file a fresh render
// writes, with each unreadable record logged once.
TEST(OneReadTest, CreationRendersWhatAFreshReadRenders) {
  TempDir dir("corvane-create-once");
  Populate(dir, /*older_forms=*/false);
  auto service = MakeService(dir.path());
  LogCapture log(LogCapture::Time::kDrop);

  model::Client client;
  client.Name = "new one";
  client.Enable = true;
  client.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  client.Address = std::vector<std::string>{"10.6.6.0/24"};
  auto [created, err] = service->CreateClient(client);
  ASSERT_FALSE(err) << err.message();
  // The next free address past the server's and the readable clients'.
  EXPECT_EQ(created.Address, (std::vector<std::string>{"10.6.6.5/32"}));
  const std::string rendered = dir.Read("wg0.conf");

  const auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (const std::string& line : log.lines()) n += line.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("failed to deserialize client"), 3u);
  EXPECT_EQ(count("failed to ip from cidr"), 1u);

  auto [fresh, fresh_err] = service->UpdateServerConfigWg();
  ASSERT_FALSE(fresh_err) << fresh_err.message();
  EXPECT_EQ(fresh, rendered);
  EXPECT_NE(rendered.find(created.PublicKey), std::string::npos);
}

}  // namespace
}  // namespace corvane::core
