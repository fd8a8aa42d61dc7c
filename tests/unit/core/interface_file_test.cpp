// The one operation that renders the interface file and writes it into the configuration
// directory: where the file goes, its modes, failures that must leave the old file whole, and
// the hook that runs after each write.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/service.hpp"
#include "model/model.hpp"
#include "support/records.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace stdfs = std::filesystem;
using testing_support::MakeService;
using testing_support::StoredClient;
using testing_support::StoredServer;
using testing_support::TempDir;

// A directory holding a server record and one client record.
class InterfaceFileTest : public ::testing::Test {
 protected:
  // The records go in through a service that ends with this method; each test then builds its own
  // over the same directory, with the settings it needs.
  void SetUp() override {
    // The umask belongs to the whole process, so the old one is kept for TearDown; a fixed 022
    // frees the tests from the shell's setting.
    old_umask_ = umask(022);
    auto service = MakeService(dir_.path());
    ASSERT_FALSE(service->store().Write("server.json", StoredServer()));
    ASSERT_FALSE(service->store().Write(kId, StoredClient(kId, "laptop")));
  }
  void TearDown() override { umask(old_umask_); }

  // Renders and writes, which must succeed, and returns the text written.
  static std::string Update(Service& service) {
    auto [text, err] = service.UpdateServerConfigWg();
    EXPECT_FALSE(err) << err.message();
    return text;
  }

  static constexpr const char* kId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  TempDir dir_{"corvane-wg"};
  mode_t old_umask_ = 0;
};

TEST_F(InterfaceFileTest, WrittenWhereTheSettingsSay) {
  struct Case {
    std::string conf_dir;
    std::string interface_name;
    stdfs::path file;
  };
  stdfs::create_directory(dir_ / "sub");
  // The first pair is plain; the others reach their file through an untidy directory, a step back
  // out of "sub", and a name with a directory part of its own.
  const Case cases[] = {
      {dir_.path().string(), "wg0.conf", dir_ / "wg0.conf"},
      {dir_.path().string() + "//./", "wg1.conf", dir_ / "wg1.conf"},
      {(dir_ / "sub" / "..").string(), "wg2.conf", dir_ / "wg2.conf"},
      {dir_.path().string(), "sub//wg3.conf", dir_ / "sub" / "wg3.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface_name);
    auto service = MakeService(c.conf_dir, {.interface_name = c.interface_name});
    const std::string text = Update(*service);
    // A missing file reads as empty, so finding the client first keeps the comparison below from
    // passing on two empty texts.
    EXPECT_NE(text.find("# laptop / laptop@example.org"), std::string::npos) << text;
    std::ifstream in(c.file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  // The list is exact, so a leftover temporary file would show. wg3.conf is absent because it lies
  // inside "sub".
  EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{kId, "server.json", "sub", "wg0.conf",
                                                      "wg1.conf", "wg2.conf"}));
}

TEST_F(InterfaceFileTest, Modes) {
  // With nothing masked, 0600 can come only from the writer; a file created with 0666 would show
  // as such.
  umask(0);
  auto service = MakeService(dir_.path());
  const std::string first = Update(*service);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "wg0.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // 0640 differs from the mode of a new file, so the next write has to carry over the mode it
  // finds.
  ASSERT_EQ(chmod((dir_ / "wg0.conf").c_str(), 0640), 0);
  ASSERT_FALSE(service->store().Write(kId, StoredClient(kId, "tablet")));
  const std::string second = Update(*service);
  ASSERT_EQ(stat((dir_ / "wg0.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir_.Read("wg0.conf"), second);
  EXPECT_NE(first, second);
}

TEST_F(InterfaceFileTest, UnwritableInterfaceFileGivesErrorAndNoText) {
  struct Case {
    const char* what;
    const char* interface_name;
  };
  stdfs::create_directory(dir_ / "wg-dir");
  // A plain open for writing would block on a FIFO that has no reader, so this case also shows
  // that the call returns.
  ASSERT_EQ(mkfifo((dir_ / "wg-fifo").c_str(), 0600), 0);
  const Case cases[] = {
      {"empty interface name", ""},
      {"interface name is a directory", "wg-dir"},
      {"interface name cleans to the directory", "wg-dir/.."},
      {"interface name is a FIFO", "wg-fifo"},
      {"missing directory", "missing/wg0.conf"},
  };
  const std::vector<std::string> before = dir_.Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int written = 0;
    auto service = MakeService(dir_.path(), {.interface_name = c.interface_name});
    service->OnInterfaceWritten([&written](const std::string&) { ++written; });
    // Set to another stage first, so the expected value must come from the call.
    RenderStage stage = RenderStage::kListClients;
    auto [text, err] = service->UpdateServerConfigWg(&stage);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.kind(), ErrorKind::kIo);
    EXPECT_EQ(stage, RenderStage::kRenderAndWrite);
    EXPECT_EQ(text, "");
    EXPECT_EQ(written, 0);
    EXPECT_EQ(dir_.Entries(), before);
    // The listing compares names at the top level, so the insides of wg-dir and the kind of
    // wg-fifo need checks of their own: a rename over the FIFO would keep its name.
    EXPECT_TRUE(stdfs::is_empty(dir_ / "wg-dir"));
    EXPECT_TRUE(stdfs::is_fifo(dir_ / "wg-fifo"));
  }
  auto service = MakeService(dir_.path(), {.interface_name = ""});
  EXPECT_EQ(service->UpdateServerConfigWg().err.message(),
            "open " + dir_.path().string() + ": WG_INTERFACE_NAME is empty");
}

TEST_F(InterfaceFileTest, FailingStageIsNamed) {
  auto service = MakeService(dir_.path());
  dir_.Write("server.json", "[]");
  RenderStage stage = RenderStage::kRenderAndWrite;
  EXPECT_TRUE(service->UpdateServerConfigWg(&stage).err);
  EXPECT_EQ(stage, RenderStage::kReadServer);
  // With the directory gone the listing fails first, so clients are listed before the server is
  // read. stage still holds kReadServer and must be overwritten.
  stdfs::remove_all(dir_.path());
  EXPECT_TRUE(service->UpdateServerConfigWg(&stage).err);
  EXPECT_EQ(stage, RenderStage::kListClients);
}

TEST_F(InterfaceFileTest, HookSeesEverySuccessfulWrite) {
  auto service = MakeService(dir_.path());
  std::vector<std::string> seen;
  service->OnInterfaceWritten([&](const std::string& text) {
    // Called after the file is in place.
    EXPECT_EQ(dir_.Read("wg0.conf"), text);
    seen.push_back(text);
  });
  const std::string first = Update(*service);
  model::Client added = StoredClient("", "phone");
  added.Address = std::vector<std::string>{"10.6.6.0/24"};
  ASSERT_FALSE(service->CreateClient(added).err);
  ASSERT_FALSE(service->DeleteClient(kId));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], first);
  EXPECT_NE(seen[1].find("# phone / "), std::string::npos);
  EXPECT_EQ(seen[2].find("# laptop / "), std::string::npos);
  EXPECT_EQ(seen[2], dir_.Read("wg0.conf"));
}

// Root ignores permission bits, so the failure comes from a file-size limit: every write
// past a few bytes fails with EFBIG, as on a full disk.
TEST_F(InterfaceFileTest, FailedWriteLeavesTheOldFileWhole) {
  auto service = MakeService(dir_.path());
  const std::string before = Update(*service);
  // A changed record makes the next text differ from the old file, so an overwrite could not go
  // unnoticed.
  ASSERT_FALSE(service->store().Write(kId, StoredClient(kId, "tablet")));

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; when it is ignored, write returns EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops. The hard one is kept, so the old value can be set again without
  // privileges.
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto [text, err] = service->UpdateServerConfigWg();
  // Restored before any check, since the limit would also stop the test's own output to a file.
  // The limit goes back before the handler, so no write meets the small limit with the signal's
  // default action.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
  EXPECT_EQ(dir_.Read("wg0.conf"), before);
  EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{kId, "server.json", "wg0.conf"}));
}

// A change that is stored but whose re-render fails says so by its kind, and returns no record.
TEST_F(InterfaceFileTest, StoredButNotRendered) {
  // An empty interface name makes each render fail while the record store goes on working.
  auto service = MakeService(dir_.path(), {.interface_name = ""});
  model::Client changed = StoredClient(kId, "renamed");
  changed.PresharedKey = "";  // keeps the stored one
  auto [updated, err] = service->UpdateClient(kId, changed);
  EXPECT_EQ(err.kind(), ErrorKind::kNotRendered);
  EXPECT_EQ(updated.Id, "");
  EXPECT_EQ(service->ReadClient(kId).value.Name, "renamed");
  auto [server, server_err] = service->UpdateServer(StoredServer());
  EXPECT_EQ(server_err.kind(), ErrorKind::kNotRendered);
  EXPECT_EQ(service->DeleteClient(kId).kind(), ErrorKind::kNotRendered);
  EXPECT_FALSE(stdfs::exists(dir_ / kId));
}

}  // namespace
}  // namespace corvane::core
