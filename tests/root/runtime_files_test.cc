#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>


#include "root/runtime_fixture.h"
#include "runtime/files.h"

namespace tun {
namespace {

using namespace tun::test;
using namespace tun::test::rt;

TEST(RuntimeFiles, WriteFileAtomicExactModeWhateverTheUmask) {
  TempDir t;
  const std::string p = t / "f";
  writeFile(p + ".tmp", "leftover of a crash, longer than the new content");
  Status s = withUmask(077, [&] { return writeFileAtomic(p, "new", 0644); });
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(readFile(p), "new");
  EXPECT_EQ(lstatOf(p).st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf(p).st_uid, 0u);
  EXPECT_FALSE(exists(p + ".tmp"));
  ASSERT_TRUE(withUmask(0, [&] { return writeFileAtomic(p, "x", 0600); }).ok());
  EXPECT_EQ(lstatOf(p).st_mode & 07777, 0600u);
}

TEST(RuntimeFiles, WriteFileAtomicFailuresLeaveTheTarget) {
  TempDir t;
  const std::string p = t / "f";
  writeFile(p, "old");
  // A write that fails half way (file size limit): old content, no temporary file.
  int st = runAs(0, 0, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {10, 10};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Status s = writeFileAtomic(p, std::string(100, 'x'), 0644);
    return !s.ok() && s.error().text == "write " + p + ".tmp: file too large" ? 0 : 1;
  });
  EXPECT_EQ(st, 0);
  EXPECT_EQ(readFile(p), "old");
  EXPECT_FALSE(exists(p + ".tmp"));

  Status s = writeFileAtomic(t / "missing/f", "x", 0644);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "open " + t.path() + "/missing/f.tmp: no such file or directory");
  EXPECT_EQ(s.error().sys, ENOENT);

  // A directory in the target's place: the rename fails and keeps the temporary file.
  ::mkdir((t / "d").c_str(), 0755);
  writeFile(t / "d/inside", "");
  s = writeFileAtomic(t / "d", "x", 0644);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text.rfind("rename " + t.path() + "/d.tmp " + t.path() + "/d: ", 0), 0u) << s.error().text;
  EXPECT_TRUE(exists(t / "d/inside"));
  EXPECT_TRUE(exists(t / "d.tmp"));
}

TEST(RuntimeFiles, MkdirRootReplacesNonDirectories) {
  TempDir t;
  const std::string target = mkdirOwned(t / "real", kUser);
  fileOwned(target + "/keep", "k");
  symlinkOwned(target, t / "link");
  fileOwned(t / "file", "f");
  socketOwned(t / "sock");
  for (const char* name : {"link", "file", "sock"}) {
    ASSERT_TRUE(mkdirRoot(t / name, 0700).ok()) << name;
    struct stat st = lstatOf(t / name);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_FALSE(exists(t / (std::string(name) + "/keep"))) << name;
  }
  // The link's target is left alone.
  EXPECT_EQ(lstatOf(target).st_uid, kUser);
  EXPECT_EQ(readFile(target + "/keep"), "k");
}

TEST(RuntimeFiles, MkdirRootTakesOverAnExistingDirectory) {
  TempDir t;
  const std::string d = mkdirOwned(t / "d", kOther, 0777);
  fileOwned(d + "/content", "c", kOther);
  ASSERT_TRUE(mkdirRoot(d, 0755).ok());
  struct stat st = lstatOf(d);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(readFile(d + "/content"), "c");

  // Missing parents are made; only the path itself gets the exact mode and owner.
  ASSERT_TRUE(withUmask(022, [&] { return mkdirRoot(t / "a/b/c", 0700); }).ok());
  EXPECT_EQ(lstatOf(t / "a/b/c").st_mode & 07777, 0700u);
  EXPECT_EQ(lstatOf(t / "a/b").st_mode & 07777, 0700u & ~022u);
}

TEST(RuntimeFiles, MkdirRootOwnerChangeError) {
  TempDir t;
  mkdirOwned(t / "w", kUser, 0755);
  const std::string p = t / "w/d";
  int st = runAs(kUser, kUserGroup, [&] {
    Status s = mkdirRoot(p, 0755);
    return !s.ok() && s.error().text == "lchown " + p + ": operation not permitted" ? 0 : 1;
  });
  EXPECT_EQ(st, 0);
  // Repeatable: as root the next call repairs it.
  ASSERT_TRUE(mkdirRoot(p, 0755).ok());
  EXPECT_EQ(lstatOf(p).st_uid, 0u);
}

TEST(RuntimeFiles, OpenUserDir) {
  TempDir t;
  const std::string home = mkdirOwned(t / "home", kUser);
  own(home, kUser, kHomeGroup);
  symlinkOwned(home, t / "link");
  mkdirOwned(t / "foreign", kOther);
  fileOwned(t / "file", "x");
  struct Case {
    std::string path, err;
  } cases[] = {
      {t / "foreign", "not a directory owned by the requesting user"},
      {t / "file", "not a directory"},
      {t / "none", "no such file or directory"},
  };
  for (auto& c : cases) {
    auto d = openUserDir(c.path, kUser);
    ASSERT_FALSE(d.ok()) << c.path;
    EXPECT_EQ(d.error().text, c.err) << c.path;
  }
  // A symbolic link, even to the right directory: the system's reason (Linux
  // reports ENOTDIR for O_NOFOLLOW|O_DIRECTORY on a link, macOS ELOOP).
  auto l = openUserDir(t / "link", kUser);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().sys == ENOTDIR || l.error().sys == ELOOP) << l.error().text;
  EXPECT_EQ(l.error().text, errnoText(l.error().sys));
  auto d = openUserDir(home, kUser);
  ASSERT_TRUE(d.ok()) << d.error().text;
  EXPECT_EQ(d->st.st_gid, kHomeGroup);
  EXPECT_GE(::fcntl(d->fd.get(), F_GETFD), FD_CLOEXEC);
}

TEST(RuntimeFiles, ReadUserFileAtRefusesWhatIsNotTheUsersRegularFile) {
  TempDir t;
  const std::string home = mkdirOwned(t / "home", kUser);
  fileOwned(home + "/mine", "data");
  symlinkOwned(home + "/mine", home + "/link");
  symlinkOwned("/etc/shadow", home + "/shadow");
  fifoOwned(home + "/fifo");
  socketOwned(home + "/sock");
  nullDeviceOwned(home + "/null");
  mkdirOwned(home + "/dir");
  fileOwned(home + "/foreign", "readable", kOther, 0644);
  auto hd = openUserDir(home, kUser);
  ASSERT_TRUE(hd.ok());
  struct Case {
    const char* name;
    std::string err;
  } cases[] = {
      {"link", "too many levels of symbolic links"},
      {"shadow", "too many levels of symbolic links"},
      {"fifo", "not a regular file"},
      {"sock", "no such device or address"},  // a socket cannot be opened at all
      {"null", "not a regular file"},
      {"dir", "not a regular file"},
      {"foreign", "not owned by the requesting user"},
      {"none", "no such file or directory"},
  };
  for (auto& c : cases) {
    auto r = readUserFileAt(hd->fd.get(), c.name, kUser, 1 << 20);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.err) << c.name;
  }
  auto r = readUserFileAt(hd->fd.get(), "mine", kUser, 1 << 20);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data, "data");
  EXPECT_EQ(r->st.st_uid, kUser);
}

TEST(RuntimeFiles, ReadUserFileAtLimitIsInclusive) {
  TempDir t;
  const std::string home = mkdirOwned(t / "home", kUser);
  const int64_t limit = 4096 + 7;
  fileOwned(home + "/exact", std::string(static_cast<size_t>(limit), 'e'));
  fileOwned(home + "/over", std::string(static_cast<size_t>(limit) + 1, 'o'));
  fileOwned(home + "/empty", "");
  auto hd = openUserDir(home, kUser);
  ASSERT_TRUE(hd.ok());
  auto r = readUserFileAt(hd->fd.get(), "exact", kUser, limit);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data.size(), static_cast<size_t>(limit));
  r = readUserFileAt(hd->fd.get(), "over", kUser, limit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "too large (4104 bytes)");
  r = readUserFileAt(hd->fd.get(), "empty", kUser, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data, "");
}

// Files under /proc report size 0 to fstat but read back their content: the
// shape of a user file that was empty at the size check and grew before the
// read. (Owned by the process's user, root here.)
class RuntimeFilesGrown : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = openUserDir("/proc/" + std::to_string(::getpid()), 0);
    ASSERT_TRUE(d.ok()) << d.error().text;
    proc = std::move(d->fd);
    struct stat st;
    ASSERT_EQ(::fstatat(proc.get(), "smaps", &st, 0), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
  }
  // The read and write system calls this process has made so far.
  static std::pair<int64_t, int64_t> syscalls() {
    const std::string io = readFile("/proc/self/io");
    auto field = [&](const std::string& key) {
      size_t at = io.find(key + ": ");
      return at == std::string::npos ? int64_t{-1} : std::stoll(io.substr(at + key.size() + 2));
    };
    return {field("syscr"), field("syscw")};
  }
  TempDir t;
  UniqueFd proc;
};

TEST_F(RuntimeFilesGrown, GrownPastTheLimitIsTooLargeWithoutASize) {
  auto r = readUserFileAt(proc.get(), "status", 0, 16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "too large");
  writeFile(t / "kept", "old");
  UserFileCopy c = copyUserFileAt(proc.get(), "status", 0, 16, t / "kept", 0600);
  ASSERT_FALSE(c.read.ok());
  EXPECT_EQ(c.read.error().text, "too large");
  EXPECT_EQ(readFile(t / "kept"), "old");
  EXPECT_FALSE(exists(t / "kept.tmp"));
}

// A copy streams through a large fixed buffer whatever the size at the fstat:
// a grown file must not cost a system call per byte.
TEST_F(RuntimeFilesGrown, GrownFileIsCopiedInLargeChunks) {
  auto before = syscalls();
  ASSERT_GE(before.first, 0) << "no I/O accounting in /proc/self/io";
  UserFileCopy c = copyUserFileAt(proc.get(), "smaps", 0, int64_t{64} << 20, t / "smaps", 0640);
  auto after = syscalls();
  ASSERT_TRUE(c.read.ok()) << c.read.error().text;
  ASSERT_TRUE(c.write.ok()) << c.write.error().text;
  ASSERT_GT(c.bytes, 8192);
  const struct stat st = lstatOf(t / "smaps");
  EXPECT_EQ(st.st_size, c.bytes);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Byte-sized chunks would need c.bytes of each; a page or more per call
  // needs a handful.
  EXPECT_LT(after.first - before.first, c.bytes / 256);
  EXPECT_LT(after.second - before.second, c.bytes / 256);
}

}  // namespace
}  // namespace tun
