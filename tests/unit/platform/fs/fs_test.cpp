/*
 * Runs the file helpers against real directories: path cleaning, existence queries, reads,
 * listings, atomic writes, ownership, symbolic links and the removal of leftover temporary files.
 * Most tests set up a state with Put and plain system calls, call the helper, and then compare
 * content, mode and the full list of directory entries. The umask, the file-size limit, the signal
 * action and the ownership mode belong to the whole process, so a test that changes one puts it
 * back before checking the outcome. Permission checks do not bind root, so tests that depend on a
 * refusal run the call through AsOrdinaryUser, and tests that change owners are skipped without
 * root.
 */
#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/as_user.hpp"

namespace corvane::platform::fs {
namespace {

namespace stdfs = std::filesystem;

using corvane::testing_support::AsOrdinaryUser;

// Gives a test its own new directory, so that Entries can be compared with an exact list.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken the write permission from the directory; without it an ordinary user
    // could not remove the entries. The error_code overloads keep a failed cleanup from throwing.
    stdfs::permissions(dir_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(dir_, ec);
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Writes with plain system calls, so the starting state does not depend on the helpers under
  // test. The mode given to open is cut by the umask and has no effect on an existing file; the
  // chmod at the end makes it exact. A failed ASSERT leaves this helper but not the test that
  // called it.
  void Put(std::string_view name, std::string_view content, mode_t mode = 0644) {
    const std::string p = Path(name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    ::chmod(p.c_str(), mode);
  }
  // Follows links and drops the file-type bits: a regular file with st_mode 0100640 gives 0640.
  // The setuid, setgid and sticky bits stay in the result.
  mode_t Mode(std::string_view name) const {
    struct stat st;
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Every entry of the directory; a leftover temporary file shows up here.
  std::vector<std::string> Entries() const {
    auto [names, err] = ListDirectory(dir_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_FALSE(err) << err.message();
    return names;
  }

  std::string dir_;
};

// Cleaning works on the text alone. An empty path stays empty, while one whose parts cancel out,
// such as "a/..", becomes ".". A ".." at the root is dropped, but at the start of a relative path
// it is kept: in "../../a/../b" the third ".." cancels "a", which leaves "../../b". Three dots are
// an ordinary name.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./data", "data"},
      {"./data/", "data"},
      {"data//conf///", "data/conf"},
      {"a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"/a/b/../../../c", "/c"},
      {"/tmp//x/", "/tmp/x"},
      {"..", ".."},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
  }
}

// Empty parts are left out, so {"", "server.json"} does not turn into the absolute path
// "/server.json". The joined text is then cleaned: "/a" with "../b" is "/a/../b", which becomes
// "/b".
TEST(JoinPathTest, Table) {
  EXPECT_EQ(JoinPath({"/conf", "server.json"}), "/conf/server.json");
  EXPECT_EQ(JoinPath({"./data/", "server.json"}), "data/server.json");
  EXPECT_EQ(JoinPath({"", "server.json"}), "server.json");
  EXPECT_EQ(JoinPath({"data", ""}), "data");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/a", "../b"}), "/b");
  EXPECT_EQ(JoinPath({"/", "x"}), "/x");
}

// An empty path leaves its place visible, as a space before the colon. The reason begins in lower
// case so that it reads on from the text before it.
TEST(ErrnoTextTest, OperationPathAndLowerCaseReason) {
  EXPECT_EQ(ErrnoText("open", "/x/y", ENOENT), "open /x/y: no such file or directory");
  EXPECT_EQ(ErrnoText("mkdir", "", ENOENT), "mkdir : no such file or directory");
  EXPECT_EQ(ErrnoText("read", "d", EISDIR), "read d: is a directory");
}

TEST_F(TempDir, ExistenceQueries) {
  Put("file", "x");
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // A relative link target is resolved from the directory that holds the link, so the bare name is
  // enough.
  ASSERT_EQ(::symlink("dir", Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("file", Path("link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", Path("dangling").c_str()), 0);

  // Both queries follow links, so a link answers as its target does. A dangling link and an empty
  // path count as absent, with false from both queries and no error.
  struct Case {
    std::string path;
    bool file, directory;
  } cases[] = {
      {Path("file"), true, false},         {Path("dir"), false, true},
      {Path("dir/"), false, true},         {Path("link-to-dir"), false, true},
      {Path("link-to-file"), true, false}, {Path("dangling"), false, false},
      {Path("missing"), false, false},     {"", false, false},
  };
  for (const Case& c : cases) {
    auto [file, file_err] = FileExists(c.path);
    auto [dir, dir_err] = DirectoryExists(c.path);
    EXPECT_FALSE(file_err) << c.path << ": " << file_err.message();
    EXPECT_FALSE(dir_err) << c.path << ": " << dir_err.message();
    EXPECT_EQ(file, c.file) << "FileExists(" << c.path << ")";
    EXPECT_EQ(dir, c.directory) << "DirectoryExists(" << c.path << ")";
  }
}

// Here a path component is a regular file, and stat fails with ENOTDIR. That must reach the caller
// as an error; plain false would look the same as a missing entry.
TEST_F(TempDir, QueryThroughAFileIsAnErrorNotAbsence) {
  Put("file", "x");
  auto [dir, err] = DirectoryExists(Path("file/sub"));
  EXPECT_FALSE(dir);
  EXPECT_EQ(err.message(), "stat " + Path("file/sub") + ": not a directory");
  auto [file, file_err] = FileExists(Path("file/sub"));
  EXPECT_TRUE(file_err);
}

TEST_F(TempDir, QueryUnderAnUnsearchableDirectoryIsAnError) {
  // mkdtemp creates the directory with mode 0700. Opening it to others leaves "locked" as the one
  // place where the ordinary user is stopped, so the error is known to come from there.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("locked").c_str(), 0755), 0);
  Put("locked/server.json", "{}");
  // The mode is taken away after Put, since an ordinary user could not create the file in a
  // directory with mode 0.
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0), 0);
  const std::string path = Path("locked/server.json");
  // Root may search a directory whatever its mode, so the queries have to run as another user. The
  // lambda folds both comparisons into one number, 0 when both messages match.
  EXPECT_EQ(AsOrdinaryUser([&path] {
              auto [file, file_err] = FileExists(path);
              auto [dir, dir_err] = DirectoryExists(path);
              const std::string want = "stat " + path + ": permission denied";
              return file_err.message() == want && dir_err.message() == want ? 0 : 1;
            }),
            0);
}

TEST_F(TempDir, ReadFile) {
  // The explicit length 4 keeps the NUL and what follows it; ReadFile has to return those bytes
  // too.
  Put("file", std::string("a\0b\n", 4));
  auto [content, err] = ReadFile(Path("file"));
  EXPECT_FALSE(err);
  EXPECT_EQ(content, std::string("a\0b\n", 4));

  auto [none, missing_err] = ReadFile(Path("missing"));
  EXPECT_EQ(missing_err.message(), "open " + Path("missing") + ": no such file or directory");

  auto [dir_content, dir_err] = ReadFile(dir_);
  EXPECT_EQ(dir_err.message(), "read " + dir_ + ": is a directory");
}

TEST_F(TempDir, ReadFileLargerThanOneBuffer) {
  std::string big(100000, 'x');
  // The letters form a pattern that repeats after 182 bytes (7 times 26). No power of two is a
  // multiple of that, so a block lost, doubled or swapped at such a boundary changes the content.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  Put("big", big);
  auto [content, err] = ReadFile(Path("big"));
  EXPECT_FALSE(err);
  EXPECT_EQ(content, big);
}

TEST_F(TempDir, ListDirectoryInByteOrderWithEveryKindOfEntry) {
  Put("b", "");
  Put("B", "");
  Put("a.json", "");
  Put("\xc3\xa9t\xc3\xa9", "");
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("nowhere", Path("link").c_str()), 0);
  // Order goes by unsigned byte value: "B" is 0x42, "a" 0x61 and "b" 0x62, and the name that
  // starts with 0xC3 comes last. A signed comparison would put that one first. The dangling link
  // is listed like the rest.
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"B", "a.json", "b", "link", "sub", "\xc3\xa9t\xc3\xa9"}));

  auto [names, err] = ListDirectory(Path("missing"));
  EXPECT_EQ(err.message(), "open " + Path("missing") + ": no such file or directory");
}

// A listing reads each record by the type its directory gave, without a stat of its own; what
// it reads must be what a read that checks gives, at every size around the buffer's and the
// bound.
TEST_F(TempDir, ReadByTheListedTypeMatchesTheCheckedRead) {
  constexpr size_t kMax = 10000;
  // The sizes sit on both sides of 4096 and of the bound, where a loop that reads in blocks is
  // most likely to be off by one.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, kMax, kMax + 1, 3 * kMax};
  for (size_t size : sizes) {
    std::string text(size, 'r');
    for (size_t i = 0; i < size; i += 13) text[i] = static_cast<char>('a' + i % 26);
    // The file is named after its size, so the loop below can get the size back from the entry
    // name.
    Put(std::to_string(size), text);
  }
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("1", Path("link").c_str()), 0);

  // An O_PATH descriptor can anchor calls relative to the directory but cannot be read itself, so
  // ListEntriesAt has to open the directory again to list it.
  const Fd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.get(), 0);
  auto [entries, list_err] = ListEntriesAt(dir.get(), dir_);
  ASSERT_FALSE(list_err) << list_err.message();
  // The string starts with text in it and is used again from entry to entry, so a read that
  // appends, or that leaves old content behind, differs from the fresh "checked" string.
  std::string out = "left over";
  for (const DirectoryEntry& entry : entries) {
    SCOPED_TRACE(entry.name);
    // The type is that of the entry itself: "link" points to the regular file "1" and is still not
    // regular.
    const bool regular = entry.name != "fifo" && entry.name != "sub" && entry.name != "link";
    EXPECT_EQ(entry.regular, regular);
    if (!regular) continue;
    std::string checked;
    const Error checked_err = ReadRegularFileAt(dir.get(), entry.name, kMax, dir_, checked);
    const Error listed_err = ReadRegularFileAt(dir.get(), entry.name, kMax, dir_, out, true);
    EXPECT_EQ(listed_err.message(), checked_err.message());
    EXPECT_EQ(out, checked);
    // This holds for the sizes 10001 and 30000, whose error has to name the bound.
    if (std::stoul(entry.name) > kMax) {
      EXPECT_EQ(listed_err.message(),
                "read " + Path(entry.name) + ": larger than 10000 bytes");
    }
  }
  // A name listed as a file and replaced by a FIFO since: read at once, as nothing.
  EXPECT_FALSE(ReadRegularFileAt(dir.get(), "fifo", kMax, dir_, out, true));
  EXPECT_EQ(out, "");
}

TEST_F(TempDir, NewFileGetsModeLessUmask) {
  // With the umask 022 a requested 0666 becomes 0644, and the default mode still comes out as
  // 0600. The umask is put back before the first ASSERT can leave the test.
  const mode_t old = ::umask(022);
  Error e1 = WriteFileAtomic(Path("default"), "one");
  Error e2 = WriteFileAtomic(Path("wide"), "two", 0666);
  ::umask(old);
  ASSERT_FALSE(e1) << e1.message();
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(Mode("default"), 0600u);
  EXPECT_EQ(Mode("wide"), 0644u);
  EXPECT_EQ(ReadFile(Path("wide")).value, "two");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"default", "wide"}));
}

TEST_F(TempDir, ExistingFileKeepsItsModeAndGetsTheWholeNewContent) {
  // The old content is longer than the new, so writing over it without cutting it off would leave
  // a tail. The mode 0600 passed below must not replace the file's own 0640.
  Put("record", "a much longer old content than the new one", 0640);
  ASSERT_FALSE(WriteFileAtomic(Path("record"), "new", 0600));
  EXPECT_EQ(Mode("record"), 0640u);
  EXPECT_EQ(ReadFile(Path("record")).value, "new");

  ASSERT_EQ(::chmod(Path("record").c_str(), 0604), 0);
  // Empty content is a real write: it empties the file and does not leave the old text.
  ASSERT_FALSE(WriteFileAtomic(Path("record"), ""));
  EXPECT_EQ(Mode("record"), 0604u);
  EXPECT_EQ(ReadFile(Path("record")).value, "");
}

TEST_F(TempDir, SymbolicLinkIsWrittenThrough) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  Put("real/wg0.conf", "old", 0640);
  ASSERT_EQ(::symlink("real/wg0.conf", Path("wg0.conf").c_str()), 0);
  // The path is "chain", then "wg0.conf", then "real/wg0.conf". Renaming a new file onto the given
  // path would replace the first link, so the write has to find the final target and keep that
  // file's mode.
  ASSERT_EQ(::symlink("wg0.conf", Path("chain").c_str()), 0);

  ASSERT_FALSE(WriteFileAtomic(Path("chain"), "new"));
  EXPECT_TRUE(stdfs::is_symlink(Path("wg0.conf")));
  EXPECT_TRUE(stdfs::is_symlink(Path("chain")));
  EXPECT_EQ(ReadFile(Path("real/wg0.conf")).value, "new");
  EXPECT_EQ(Mode("real/wg0.conf"), 0640u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"chain", "real", "wg0.conf"}));
}

TEST_F(TempDir, DanglingLinkCreatesItsTarget) {
  // The target does not exist, so the write has to create it where the link points and leave the
  // link in place.
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(Path("link"), "made"));
  EXPECT_TRUE(stdfs::is_symlink(Path("link")));
  EXPECT_EQ(ReadFile(Path("target")).value, "made");
}

TEST_F(TempDir, FailuresLeaveNoTemporaryFileAndTheOldContent) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  Error is_dir = WriteFileAtomic(Path("dir"), "x");
  EXPECT_EQ(is_dir.message(), "open " + Path("dir") + ": is a directory");

  // The message names the path the caller passed, not the temporary file whose creation failed.
  Error no_parent = WriteFileAtomic(Path("missing/file"), "x");
  EXPECT_EQ(no_parent.message(), "open " + Path("missing/file") + ": no such file or directory");

  EXPECT_EQ(Entries(), (std::vector<std::string>{"dir"}));
}

TEST_F(TempDir, FailedWriteKeepsTheOldFileWhole) {
  Put("record", "old content", 0600);
  // A file-size limit makes the write itself fail, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write returns EFBIG and the helper can report it.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered. An ordinary process cannot raise its hard limit again, so
  // lowering that would stay in force for the rest of the run.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // On Linux the first write stores four bytes and the next one fails, so the error shows up only
  // if the helper carries on after a short write. The old content survives because the new text
  // goes to a different file first.
  Error err = WriteFileAtomic(Path("record"), "new content that does not fit");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(err.message(), "write " + Path("record") + ": file too large");
  EXPECT_EQ(ReadFile(Path("record")).value, "old content");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"record"}));
}

TEST_F(TempDir, UnwritableDirectoryIsReported) {
  // The file itself is writable by anyone. The refusal comes from the directory, where the atomic
  // write must be able to create and rename files.
  Put("record", "old", 0666);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  const std::string path = Path("record");
  EXPECT_EQ(AsOrdinaryUser([&path] {
              Error err = WriteFileAtomic(path, "new");
              return err.message() == "open " + path + ": permission denied" ? 0 : 1;
            }),
            0);
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(ReadFile(Path("record")).value, "old");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"record"}));
}

// Root writing into a directory that another user owns: in the service's mode the files are
// root's as ever (an existing one keeps its owner); in the commands' mode every new file, every
// replaced one and every directory made there is the directory owner's.
TEST_F(TempDir, OwnershipFollowsTheModeWhenRootWritesIntoAnotherUsersDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  constexpr uid_t kUid = 65534;
  constexpr gid_t kGid = 65534;
  ASSERT_EQ(::chown(dir_.c_str(), kUid, kGid), 0);
  // lstat reports the owner of the entry itself and does not follow a link.
  const auto owner = [this](std::string_view name) {
    struct stat st {};
    EXPECT_EQ(::lstat(Path(name).c_str(), &st), 0) << name;
    return std::pair{st.st_uid, st.st_gid};
  };
  // The group is taken from the process, since a root user may run with a group other than 0.
  const std::pair<uid_t, gid_t> root{0, ::getegid()}, other{kUid, kGid};
  Put("theirs", "old", 0600);
  ASSERT_EQ(::chown(Path("theirs").c_str(), kUid, kGid), 0);

  ASSERT_FALSE(WriteFileAtomic(Path("new"), "x"));
  ASSERT_FALSE(WriteFileAtomic(Path("theirs"), "x"));
  ASSERT_FALSE(MakeDirectory(Path("made"), 0700));
  EXPECT_EQ(owner("new"), root);
  EXPECT_EQ(owner("theirs"), other);
  EXPECT_EQ(owner("made"), root);

  // The mode applies to the whole process, so it is set back to kProcess below before the owners
  // are compared.
  SetOwnership(Ownership::kDirectoryOwner);
  ASSERT_FALSE(WriteFileAtomic(Path("new"), "y"));  // root's before: the directory's now
  ASSERT_FALSE(WriteFileAtomic(Path("fresh"), "y"));
  ASSERT_FALSE(MakeDirectory(Path("made2"), 0700));
  // The owner is taken from the directory that holds the new file. "made2" went to the other user
  // when it was created, so "inside" goes there as well.
  ASSERT_FALSE(WriteFileAtomic(Path("made2/inside"), "y"));
  const Error exists = MakeDirectory(Path("made2"), 0700);
  SetOwnership(Ownership::kProcess);
  EXPECT_EQ(owner("new"), other);
  EXPECT_EQ(owner("fresh"), other);
  EXPECT_EQ(owner("made2"), other);
  EXPECT_EQ(owner("made2/inside"), other);
  EXPECT_EQ(Mode("fresh"), 0600u);
  EXPECT_EQ(exists.message(), "mkdir " + Path("made2") + ": file exists");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"fresh", "made", "made2", "new", "theirs"}));

  // A directory root owns gives nothing away, in either mode.
  SetOwnership(Ownership::kDirectoryOwner);
  // "made" was created in the service's mode and belongs to root. Its own owner decides here, not
  // that of the test directory above it.
  ASSERT_FALSE(WriteFileAtomic(Path("made/mine"), "z"));
  SetOwnership(Ownership::kProcess);
  EXPECT_EQ(owner("made/mine"), root);
}

// A link the directory's user made could point root at any file: in the commands' mode root
// neither reads nor writes through it, while its own links are followed as ever.
TEST_F(TempDir, RootInTheCommandsModeFollowsOnlyItsOwnLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "owning links as another user needs root";
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  Put("secret", "root only", 0600);
  ASSERT_EQ(::symlink(Path("secret").c_str(), Path("theirs").c_str()), 0);
  // lchown changes the link alone. chown would follow it and give "secret" away, and the test
  // would no longer show a root file out of the user's reach.
  ASSERT_EQ(::lchown(Path("theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("secret", Path("mine").c_str()), 0);
  // This link is root's, but it leads to one that is not. The owner must therefore be checked at
  // every step of the chain, and the error names "theirs", the link that was refused, and not the
  // path asked for.
  ASSERT_EQ(::symlink("theirs", Path("via-mine").c_str()), 0);

  SetOwnership(Ownership::kDirectoryOwner);
  const Error read_theirs = ReadFile(Path("theirs")).err;
  const Error read_via_mine = ReadFile(Path("via-mine")).err;
  const Error write_theirs = WriteFileAtomic(Path("theirs"), "overwritten");
  auto [mine, mine_err] = ReadFile(Path("mine"));
  SetOwnership(Ownership::kProcess);
  const std::string refused = ": a symbolic link of user 65534, which root does not follow";
  EXPECT_EQ(read_theirs.message(), "open " + Path("theirs") + refused);
  EXPECT_EQ(read_via_mine.message(), "open " + Path("theirs") + refused);
  EXPECT_EQ(write_theirs.message(), "open " + Path("theirs") + refused);
  EXPECT_FALSE(mine_err) << mine_err.message();
  EXPECT_EQ(mine, "root only");
  // The refused write must have left the target as it was.
  EXPECT_EQ(ReadFile(Path("secret")).value, "root only");
  // The service's mode is unchanged: links are followed whoever owns them.
  EXPECT_EQ(ReadFile(Path("theirs")).value, "root only");
}

TEST_F(TempDir, ConcurrentWritersNeverMixTheirContent) {
  // The two contents differ in both letter and length (65536 and 32768 bytes), so a mix of them,
  // or a cut-off copy, equals neither.
  const std::string a(64 << 10, 'a');
  const std::string b(32 << 10, 'b');
  // The file exists before the threads start, so a reader that finds it missing has met a gap in
  // the replacement, and this counts as torn.
  ASSERT_FALSE(WriteFileAtomic(Path("record"), a));
  // Atomic because both writer threads may set it while the other runs.
  std::atomic<bool> failed{false};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 100; ++i) {
      if (WriteFileAtomic(Path("record"), content)) failed = true;
    }
  };
  std::thread wa(writer, std::cref(a));
  std::thread wb(writer, std::cref(b));
  int torn = 0;
  for (int i = 0; i < 300; ++i) {
    auto [content, err] = ReadFile(Path("record"));
    if (err || (content != a && content != b)) ++torn;
  }
  wa.join();
  wb.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(torn, 0);
  // After 201 writes only the record may be left, with no temporary file from either thread.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"record"}));
}

}  // namespace
}  // namespace corvane::platform::fs

TEST(StaleTemporaries, OnlyTheAtomicWritesOwnFilesAreRemoved) {
  // TempDir is googletest's function here, not the fixture above, which lives in another
  // namespace. The process id keeps test programs that run at the same time apart.
  const std::string dir = testing::TempDir() + "corvane-stale-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    bool removed;
  };
  // The names that go have a leading dot, something before ".tmp-", and exactly six letters or
  // digits after it. ".tmp-123456" stays because nothing stands before the marker, and "12_456"
  // stays because of the underscore.
  const Case cases[] = {
      {".server.json.tmp-a1B2c3", true},
      {".6ba7b810-9dad-41d1-80b4-00c04fd430c8.tmp-XyZ123", true},
      {".wg0.conf.tmp-000000", true},
      {"server.json", false},
      {"wg0.conf", false},
      {".wg0.conf.tmp-12345", false},    // five characters
      {".wg0.conf.tmp-1234567", false},  // seven
      {".wg0.conf.tmp-12_456", false},
      {"wg0.conf.tmp-123456", false},  // no leading dot
      {".tmp-123456", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) {
    // The odd names are the final names of complete files, so the removal is judged by the name
    // alone.
    ASSERT_TRUE(corvane::platform::fs::WriteFileAtomic(dir + "/" + c.name, "x").ok()) << c.name;
  }
  // A directory of that name is not a file to remove.
  ASSERT_EQ(::mkdir((dir + "/.x.tmp-abcdef").c_str(), 0700), 0);

  EXPECT_TRUE(corvane::platform::fs::RemoveStaleTemporaries(dir).ok());
  auto [names, err] = corvane::platform::fs::ListDirectory(dir);
  ASSERT_TRUE(err.ok());
  for (const Case& c : cases) {
    const bool present = std::find(names.begin(), names.end(), c.name) != names.end();
    EXPECT_EQ(present, !c.removed) << c.name;
  }
  // The directory's name fits the pattern, so its survival shows that the type of the entry is
  // looked at too.
  EXPECT_NE(std::find(names.begin(), names.end(), ".x.tmp-abcdef"), names.end());
  std::system(("rm -rf " + dir).c_str());
}
