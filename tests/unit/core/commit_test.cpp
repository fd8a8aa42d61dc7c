// A change's commit over real files: the records written, the interface file rendered from
// memory as a fresh read would render it, the observers told, and a crash between the record
// writes and the interface file mended by the next start.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/change.hpp"
#include "core/service.hpp"
#include "platform/fs/fs.hpp"
#include "support/records.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace stdfs = std::filesystem;
using testing_support::MakeService;
using testing_support::NewClientInput;
using testing_support::StoredClient;
using testing_support::StoredServer;
using testing_support::TempDir;

std::string IdOf(int i) {
  std::string n = std::to_string(i);
  return "cccccccc-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
}

class Recorder : public ChangeObserver {
 public:
  void AfterCommit(const Committed& committed) override { seen.push_back(committed); }
  std::vector<Committed> seen;
};

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = MakeService(dir_.path());
    ASSERT_FALSE(service->store().Write("server.json", StoredServer()));
    for (int i = 1; i <= 20; ++i) {
      ASSERT_FALSE(
          service->store().Write(IdOf(i), StoredClient(IdOf(i), "stored-" + std::to_string(i),
                                                       "10.6.6." + std::to_string(i + 1) + "/32")));
    }
  }
  TempDir dir_{"corvane-commit"};
};

TEST_F(CommitTest, WritesRecordsThenRendersFromMemoryThenTells) {
  auto service = MakeService(dir_.path());
  Recorder recorder;
  service->AddObserver(&recorder);
  int hooked = 0;
  service->OnInterfaceWritten([&hooked](const std::string&) { ++hooked; });

  auto [created, err] = service->CreateClient(NewClientInput("new one", {"10.6.6.0/24"}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(created.Address, (std::vector<std::string>{"10.6.6.22/32"}));
  EXPECT_EQ(service->ReadClient(created.Id).value.PublicKey, created.PublicKey);
  const std::string rendered = dir_.Read("wg0.conf");
  EXPECT_EQ(hooked, 1);
  ASSERT_EQ(recorder.seen.size(), 1u);
  ASSERT_EQ(recorder.seen[0].clients.size(), 1u);
  EXPECT_EQ(recorder.seen[0].clients[0].name, created.Id);
  EXPECT_FALSE(recorder.seen[0].clients[0].before);
  EXPECT_EQ(recorder.seen[0].clients[0].after->PublicKey, created.PublicKey);

  // What a fresh read renders is what the commit rendered from memory.
  auto [fresh, fresh_err] = service->UpdateServerConfigWg();
  ASSERT_FALSE(fresh_err);
  EXPECT_EQ(fresh, rendered);

  ASSERT_FALSE(service->DeleteClient(IdOf(3)));
  ASSERT_EQ(recorder.seen.size(), 2u);  // a render alone writes no record and tells nobody
  EXPECT_EQ(recorder.seen[1].clients[0].before->Name, "stored-3");
  EXPECT_FALSE(recorder.seen[1].clients[0].after);
  EXPECT_EQ(dir_.Read("wg0.conf").find("# stored-3 /"), std::string::npos);
}

TEST_F(CommitTest, AFailedWriteFailsItsOwnRecordOnly) {
  const std::string blocked = IdOf(99);
  stdfs::create_directory(dir_ / blocked);
  config::Config config;
  config.conf_dir = dir_.path().string();
  config.interface_name = "wg0.conf";
  const storage::Store store = testing_support::OpenStore(config.conf_dir);
  testing_support::CountingSources counting;
  const Sources sources = counting.sources();
  platform::budget::MemoryBudget budget(1 << 30);
  RecordSize size;
  const InterfaceWritten hook;
  const std::vector<ChangeObserver*> observers;
  const ChangeSite site{config, store, sources, budget, size, hook, observers};
  std::mutex mutex;

  testing_support::LogCapture log;
  Change change(site, ChangeLock(mutex));
  ASSERT_FALSE(change.err());
  EXPECT_EQ(log.lines().size(), 1u);  // the directory, once
  const size_t bad = change.PutClient(blocked, StoredClient(blocked, "blocked", "10.6.6.200/32"));
  const size_t good = change.PutClient(IdOf(50), StoredClient(IdOf(50), "good", "10.6.6.201/32"));
  Change::Outcome outcome = change.Commit();
  EXPECT_TRUE(outcome.errs[bad]);
  EXPECT_FALSE(outcome.errs[good]) << outcome.errs[good].message();
  EXPECT_FALSE(outcome.render_err) << outcome.render_err.message();
  EXPECT_EQ(outcome.stored[good].Name, "good");
  const std::string text = dir_.Read("wg0.conf");
  EXPECT_EQ(text, outcome.text);
  EXPECT_NE(text.find("# good /"), std::string::npos);
  EXPECT_EQ(text.find("# blocked /"), std::string::npos);
  EXPECT_TRUE(stdfs::is_directory(dir_ / blocked));
  EXPECT_EQ(log.lines().size(), 1u);
}

// A process that dies after writing a record and before the interface file is in place
// leaves the record whole; the next start renders the file again, with it.
TEST_F(CommitTest, CrashBetweenRecordAndInterfaceFileIsMendedAtTheNextStart) {
  const std::string before = [&] {
    auto service = MakeService(dir_.path());
    return service->UpdateServerConfigWg().value;
  }();
  ASSERT_GT(before.size(), 2048u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A record fits under the limit, the interface file does not: the write of its temporary
    // file kills the process, as a crash would.
    struct rlimit limit {
      2048, 2048
    };
    std::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto service = MakeService(dir_.path());
    (void)service->CreateClient(NewClientInput("crashed", {"10.6.6.0/24"}));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(dir_.Read("wg0.conf"), before);

  auto service = MakeService(dir_.path());
  auto [clients, err] = service->ReadClients();
  ASSERT_FALSE(err);
  ASSERT_EQ(clients.size(), 21u);
  auto crashed = std::find_if(clients.begin(), clients.end(),
                              [](const model::Client& c) { return c.Name == "crashed"; });
  ASSERT_NE(crashed, clients.end());
  ASSERT_FALSE(platform::fs::RemoveStaleTemporaries(dir_.path().string()));
  EXPECT_FALSE(service->RunStartupSteps());
  const std::string after = dir_.Read("wg0.conf");
  EXPECT_NE(after.find("# crashed /"), std::string::npos);
  EXPECT_NE(after.find("PublicKey = " + crashed->PublicKey + "\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::core
