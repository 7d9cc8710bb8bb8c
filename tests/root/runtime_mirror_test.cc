#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <string_view>

#include "root/runtime_fixture.h"
#include "runtime/files.h"
#include "runtime/mirror.h"

namespace tun {
namespace {

using namespace tun::test;
using namespace tun::test::rt;

class RuntimeMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    home = mkdirOwned(t / "home", kUser);
    out = t / "out";
    ASSERT_TRUE(mkdirRoot(out, 0700).ok());
    auto d = openUserDir(home, kUser);
    ASSERT_TRUE(d.ok());
    hd = std::move(d->fd);
  }
  Status file(const std::string& name, MirrorBudget& b) { return mirrorFile(hd.get(), name, kUser, out + "/" + name, b); }

  TempDir t;
  std::string home, out;
  UniqueFd hd;
  LogCapture logs;
};

TEST_F(RuntimeMirror, CopiesOnlyTheUsersFilesAndDirectories) {
  const std::string r = mkdirOwned(home + "/rules");
  fileOwned(r + "/a.yaml", "payload-a", kUser, 0600);
  setMtime(r + "/a.yaml", 1700000000, 123456789);
  mkdirOwned(r + "/sub");
  fileOwned(r + "/sub/b.yaml", "payload-b");
  mkdirOwned(r + "/empty");
  symlinkOwned("/etc/shadow", r + "/shadow");
  symlinkOwned("/etc", r + "/etc");
  fifoOwned(r + "/fifo");
  socketOwned(r + "/sock");
  fileOwned(r + "/foreign", "x", kOther);
  mkdirOwned(r + "/rootdir", 0);
  fileOwned(r + "/rootdir/inner", "x");
  symlinkOwned(r, home + "/linked");

  MirrorBudget b;
  mirrorDir(hd.get(), "rules", kUser, out + "/rules", 0, b);
  mirrorDir(hd.get(), "linked", kUser, out + "/linked", 0, b);
  mirrorDir(hd.get(), "missing", kUser, out + "/missing", 0, b);

  struct stat a = lstatOf(out + "/rules/a.yaml");
  EXPECT_EQ(readFile(out + "/rules/a.yaml"), "payload-a");
  EXPECT_EQ(a.st_mode & 07777, 0644u);
  EXPECT_EQ(a.st_uid, 0u);
  EXPECT_EQ(a.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(a.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(a.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(readFile(out + "/rules/sub/b.yaml"), "payload-b");
  struct stat sub = lstatOf(out + "/rules/sub");
  EXPECT_EQ(sub.st_mode & 07777, 0755u);
  EXPECT_EQ(sub.st_uid, 0u);
  EXPECT_EQ(sub.st_gid, 0u);
  EXPECT_TRUE(S_ISDIR(lstatOf(out + "/rules/empty").st_mode));
  for (const char* gone : {"shadow", "etc", "fifo", "sock", "foreign", "rootdir"}) {
    EXPECT_FALSE(exists(out + "/rules/" + gone)) << gone;
  }
  EXPECT_FALSE(exists(out + "/linked"));
  EXPECT_FALSE(exists(out + "/missing"));
  // Every listed entry counts: 9 in rules, 1 in sub.
  EXPECT_EQ(b.count, 10);
  EXPECT_EQ(b.size, 18);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});  // skipped and ignored entries are silent
}

TEST_F(RuntimeMirror, UpToDateToTheNanosecond) {
  fileOwned(home + "/f", "first");
  setMtime(home + "/f", 1700000000, 500);
  MirrorBudget b;
  ASSERT_TRUE(file("f", b).ok());
  EXPECT_EQ(b.size, 5);
  // Same time, other content: up to date, not read, budget untouched.
  fileOwned(home + "/f", "second");
  setMtime(home + "/f", 1700000000, 500);
  ASSERT_TRUE(file("f", b).ok());
  EXPECT_EQ(readFile(out + "/f"), "first");
  EXPECT_EQ(b.size, 5);
  // Older: still up to date.
  setMtime(home + "/f", 1700000000, 499);
  ASSERT_TRUE(file("f", b).ok());
  EXPECT_EQ(readFile(out + "/f"), "first");
  // One nanosecond newer: copied.
  setMtime(home + "/f", 1700000000, 501);
  ASSERT_TRUE(file("f", b).ok());
  EXPECT_EQ(readFile(out + "/f"), "second");
  EXPECT_EQ(b.size, 11);
  EXPECT_EQ(lstatOf(out + "/f").st_mtim.tv_nsec, 501);
  // A file gone from the user's directory stays in the copy.
  ::unlink((home + "/f").c_str());
  MirrorBudget b2;
  Status s = file("f", b2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().sys, ENOENT);
  EXPECT_EQ(readFile(out + "/f"), "second");
}

TEST_F(RuntimeMirror, SkippedIsRecognisedByIdentity) {
  fileOwned(home + "/foreign", "x", kOther);
  symlinkOwned(home + "/foreign", home + "/link");
  mkdirOwned(home + "/dir");
  fileOwned(home + "/skipped", "a file whose name is the marker's text");
  MirrorBudget b;
  for (const char* n : {"foreign", "link", "dir"}) {
    Status s = file(n, b);
    ASSERT_FALSE(s.ok()) << n;
    EXPECT_TRUE(isSkipped(s.error())) << n;
    EXPECT_EQ(s.error().text, "skipped");
  }
  EXPECT_FALSE(isSkipped(Error{"skipped", 0}));
  EXPECT_TRUE(file("skipped", b).ok());
}

TEST_F(RuntimeMirror, SizeBudgetBoundary) {
  fileOwned(home + "/ten", std::string(10, 't'));
  fileOwned(home + "/eleven", std::string(11, 'e'));
  fileOwned(home + "/one", "1");
  MirrorBudget b;
  b.size = kMirrorSizeLimit - 10;
  Status s = file("eleven", b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "mirror size limit reached");
  EXPECT_FALSE(exists(out + "/eleven"));
  ASSERT_TRUE(file("ten", b).ok());  // reaching the limit exactly is allowed
  EXPECT_EQ(b.size, kMirrorSizeLimit);
  EXPECT_EQ(file("one", b).error().text, "mirror size limit reached");
}

TEST_F(RuntimeMirror, FileSizeLimitAndStreamedCopy) {
  const std::string r = mkdirOwned(home + "/rules");
  sparseOwned(r + "/exact", kMirrorFileLimit);
  sparseOwned(r + "/over", kMirrorFileLimit + 1);
  MirrorBudget b;
  mirrorDir(hd.get(), "rules", kUser, out + "/rules", 0, b);
  EXPECT_EQ(lstatOf(out + "/rules/exact").st_size, kMirrorFileLimit);
  EXPECT_FALSE(exists(out + "/rules/over"));
  EXPECT_FALSE(exists(out + "/rules/over.tmp"));
  EXPECT_EQ(b.size, kMirrorFileLimit);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"mirror: " + out + "/rules/over: too large (268435457 bytes)"});
}

TEST_F(RuntimeMirror, WriteFailureCountsTheBytesReadAndKeepsTheDirectory) {
  const std::string r = mkdirOwned(home + "/rules");
  fileOwned(r + "/x", "12345");
  ASSERT_TRUE(mkdirRoot(out + "/rules", 0755).ok());
  ASSERT_TRUE(mkdirRoot(out + "/rules/x", 0755).ok());
  writeFile(out + "/rules/x/kept", "k");
  MirrorBudget b;
  mirrorDir(hd.get(), "rules", kUser, out + "/rules", 0, b);
  EXPECT_EQ(b.size, 5);
  EXPECT_EQ(readFile(out + "/rules/x/kept"), "k");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("mirror: " + out + "/rules/x: rename " + out + "/rules/x.tmp " + out + "/rules/x: ", 0), 0u)
      << lines[0];
}

TEST_F(RuntimeMirror, DepthFourIsTheLast) {
  std::string p = home + "/rules";
  mkdirOwned(p);
  for (const char* d : {"a", "b", "c", "d", "e"}) {
    p += std::string("/") + d;
    mkdirOwned(p);
    fileOwned(p + "/f", d);
  }
  MirrorBudget b;
  mirrorDir(hd.get(), "rules", kUser, out + "/rules", 0, b);
  EXPECT_EQ(readFile(out + "/rules/a/b/c/d/f"), "d");
  EXPECT_FALSE(exists(out + "/rules/a/b/c/d/e"));
  // The entry e is still counted by d's listing; its content is not.
  EXPECT_EQ(b.count, 1 + 2 * 4);
}

TEST_F(RuntimeMirror, FiveThousandEntries) {
  const std::string r = mkdirOwned(home + "/rules");
  // Empty subdirectories: each one met is made in the copy, so the copy shows
  // exactly which entries were processed (and no file is flushed 5000 times).
  for (int i = 0; i < 5001; ++i) mkdirOwned(r + "/d" + std::to_string(i));
  MirrorBudget b;
  mirrorDir(hd.get(), "rules", kUser, out + "/rules", 0, b);
  EXPECT_EQ(b.count, 5001);
  int made = 0;
  for (int i = 0; i < 5001; ++i) made += exists(out + "/rules/d" + std::to_string(i));
  EXPECT_EQ(made, 5000);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"mirror: file count limit reached, rest of " + out + "/rules skipped"});
}

// Past the limit inside a subdirectory: the subdirectory, then each enclosing
// directory with names left, then every later top-level directory with entries
// logs the line; a later empty one is still made.
TEST_F(RuntimeMirror, CountLimitCascades) {
  const std::string top = mkdirOwned(home + "/top1");
  for (const char* s : {"s1", "s2"}) {
    mkdirOwned(top + "/" + s);
    fileOwned(top + "/" + s + "/x", "x");
    fileOwned(top + "/" + s + "/y", "y");
  }
  mkdirOwned(home + "/top2");
  mkdirOwned(home + "/top3");
  fileOwned(home + "/top3/z", "z");
  MirrorBudget b;
  b.count = kMirrorCountLimit - 2;
  for (const char* d : {"top1", "top2", "top3"}) mirrorDir(hd.get(), d, kUser, out + "/" + d, 0, b);

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string first = exists(out + "/top1/s1") ? "s1" : "s2";
  EXPECT_EQ(lines[0], "mirror: file count limit reached, rest of " + out + "/top1/" + first + " skipped");
  EXPECT_EQ(lines[1], "mirror: file count limit reached, rest of " + out + "/top1 skipped");
  EXPECT_EQ(lines[2], "mirror: file count limit reached, rest of " + out + "/top3 skipped");
  EXPECT_EQ(exists(out + "/top1/" + first + "/x") + exists(out + "/top1/" + first + "/y"), 1);
  EXPECT_FALSE(exists(out + "/top1/" + std::string(first == "s1" ? "s2" : "s1")));
  EXPECT_TRUE(exists(out + "/top2"));
  EXPECT_TRUE(exists(out + "/top3"));
  EXPECT_FALSE(exists(out + "/top3/z"));
}

// The user swaps a file for a symbolic link (to another file of theirs) after
// mirrorFile's status lookup: the checked open refuses the link instead of
// following it; nothing is written and nothing counts.
TEST_F(RuntimeMirror, SwappedForALinkBetweenLookupAndOpen) {
  fileOwned(home + "/real", "followed");
  fileOwned(home + "/f", "x");
  struct stat looked;
  ASSERT_EQ(::fstatat(hd.get(), "f", &looked, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_TRUE(S_ISREG(looked.st_mode));
  ASSERT_EQ(::unlink((home + "/f").c_str()), 0);
  symlinkOwned("real", home + "/f");
  MirrorBudget b;
  Status s = mirrorFileWithStatus(hd.get(), "f", kUser, out + "/f", b, looked);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(isSkipped(s.error()));
  EXPECT_EQ(s.error().sys, ELOOP) << s.error().text;
  EXPECT_FALSE(exists(out + "/f"));
  EXPECT_FALSE(exists(out + "/f.tmp"));
  EXPECT_EQ(b.size, 0);
}

// A listing stops reading once it has the names asked for, so a directory of
// millions of entries is never read whole: the rest is still unread at the
// descriptor's offset.
TEST_F(RuntimeMirror, ListingStopsAtItsBound) {
  const std::string r = mkdirOwned(home + "/big");
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) {
    int fd = ::open((r + "/e" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  UniqueFd dir(::openat(hd.get(), "big", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(listNames(dir.get(), 0).empty());
  EXPECT_EQ(listNames(dir.get(), kEntries + 1).size(), static_cast<size_t>(kEntries));
  auto some = listNames(dir.get(), kMirrorCountLimit + 1);
  EXPECT_EQ(some.size(), static_cast<size_t>(kMirrorCountLimit + 1));
  // Go on from where that listing left the shared offset.
  DIR* rest = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  ASSERT_NE(rest, nullptr);
  int unread = 0;
  while (const struct dirent* e = ::readdir(rest)) {
    std::string_view n(e->d_name);
    unread += n != "." && n != "..";
  }
  ::closedir(rest);
  EXPECT_GT(unread, kEntries / 2);
  EXPECT_LE(unread, kEntries - kMirrorCountLimit - 1);
}

}  // namespace
}  // namespace tun
