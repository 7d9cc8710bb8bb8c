// Core staging: the root-owned copy in the cores directory, its reuse test,
// the size limit, refused sources, and the strict signature check with the
// codesign stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "root/core_fixture.h"

namespace tun {
namespace {

using coretest::CoreEnv;
using coretest::copyCore;

// The same team is used to sign the core and as the helper's required team in signed mode.
const char* const kTeam = "ABCDE12345";

// Calls prepareCore with h.mu held, the same lock that guards the helper's state.
Result<std::string> stage(Helper& h, const std::string& path) {
  std::lock_guard l(h.mu);
  return prepareCore(h, path);
}

struct stat statOf(const std::string& p) {
  // Zero-initialized, so a failed stat returns all zeros after a non-fatal failure is recorded.
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st;
}

void sign(const std::string& path, const std::string& team) {
  // Signs in place with the codesign tool from the test bin directory. A failed ASSERT ends only
  // this helper, not the calling test.
  auto r = test::runCommand({test::binDir() + "/codesign", "-s", team, "-i", "com.taverin.core", path});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
}

// Makes the codesign stand-in log its invocations for the fixture's lifetime.
class StandinLog {
 public:
  // dir_ is declared before path_, so the temporary directory already exists when path_ is built
  // from it. setenv overwrites any earlier value.
  StandinLog() : path_(dir_ / "codesign.log") { setenv("TUN_STANDIN_LOG", path_.c_str(), 1); }
  ~StandinLog() { unsetenv("TUN_STANDIN_LOG"); }
  // The logged verifications (signing runs of the test itself left out).
  std::string text() const {
    std::string all = test::exists(path_) ? test::readFile(path_) : "", out;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      std::string line = all.substr(pos, nl - pos + 1);
      pos = nl + 1;
      // Keeps only lines holding "\t--verify\t", with their LF. This drops the signing runs done
      // by sign().
      if (line.find("\t--verify\t") != std::string::npos) out += line;
    }
    return out;
  }
  long count() const {
    std::string t = text();
    // One LF per kept line, so this is the number of verifications.
    return std::count(t.begin(), t.end(), '\n');
  }

 private:
  test::TempDir dir_;
  std::string path_;
};

// Staging must write and log only when the staged file does not match the remembered digest. Each
// core name keeps its own entry.
TEST(CoreStaging, ReuseAndRewrite) {
  CoreEnv env;
  test::LogCapture log;
  const std::string staged = env.layout().coresDir + "/TaVerin-Core";
  auto r = stage(*env.h, env.corePath());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, staged);
  EXPECT_EQ(test::readFile(staged), test::readFile(env.corePath()));
  EXPECT_FALSE(test::exists(staged + ".tmp"));
  auto first = statOf(staged);
  EXPECT_EQ(log.lines().size(), 1u);

  // Unchanged: neither written nor logged.
  r = stage(*env.h, env.corePath());
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto second = statOf(staged);
  // The same inode and nanosecond mtime show the file was not replaced by a new write.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(log.lines().size(), 1u);

  // The staged copy changed on disk: rewritten and logged.
  test::writeFile(staged, "tampered", 0700);
  r = stage(*env.h, env.corePath());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(test::readFile(staged), test::readFile(env.corePath()));
  EXPECT_EQ(log.lines().size(), 2u);

  // A new version in the bundle: rewritten and logged.
  std::string content = test::readFile(env.corePath()) + "v2";
  test::writeFile(env.corePath(), content, 0755);
  r = stage(*env.h, env.corePath());
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(test::readFile(staged), content);
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines().back(), "core copy updated: " + staged + " (from " + env.corePath() + ")");

  // The second allowed name is a separate file with its own digest.
  std::string compat = copyCore(env.bundle() + "/Contents/Resources/bin/TaVerin-Core-compatible");
  r = stage(*env.h, compat);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, env.layout().coresDir + "/TaVerin-Core-compatible");
  // coreSums is keyed by staged path: one entry for each name staged so far.
  EXPECT_EQ(env.h->coreSums.size(), 2u);
  // The entry for the first name follows the v2 content, and staging the second name leaves it
  // unchanged.
  EXPECT_EQ(env.h->coreSums[staged], sha256(content));
  EXPECT_EQ(test::readFile(staged), content);
}

TEST(CoreStaging, RefusedSources) {
  CoreEnv env;
  const std::string dir = env.root() + "/src";
  mkdir(dir.c_str(), 0755);
  ASSERT_EQ(0, symlink(env.corePath().c_str(), (dir + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0644));
  mkdir((dir + "/dir").c_str(), 0755);
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir + "/link", "core: too many levels of symbolic links"},
      {dir + "/fifo", "core: not a regular file of sane size"},
      {dir + "/dir", "core: not a regular file of sane size"},
      {dir + "/missing", "core: no such file or directory"},
  };
  for (auto& tc : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = stage(*env.h, tc.path);
    ASSERT_FALSE(r.ok()) << tc.path;
    EXPECT_EQ(r.error().text, tc.error);
    // A FIFO with no writer must be refused without the open blocking.
    EXPECT_LT(coretest::msSince(t0), 2000) << "the open must not wait for a writer";
  }
  // A refused source leaves no remembered digest.
  EXPECT_TRUE(env.h->coreSums.empty());
}

TEST(CoreStaging, SizeLimitIsInclusive) {
  CoreEnv env;
  const std::string path = env.root() + "/big/TaVerin-Core";
  std::filesystem::create_directories(env.root() + "/big");
  test::writeFile(path, "", 0755);
  // One byte over the 536870912-byte limit is refused before anything is staged. truncate makes
  // the file sparse, so no data is written.
  ASSERT_EQ(truncate(path.c_str(), 536870912 + 1), 0);
  auto r = stage(*env.h, path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "core: not a regular file of sane size");
  EXPECT_FALSE(test::exists(env.layout().coresDir + "/TaVerin-Core"));

  // Exactly the limit is accepted. The staged copy is removed at the end to free the space.
  ASSERT_EQ(truncate(path.c_str(), 536870912), 0);
  r = stage(*env.h, path);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(statOf(*r).st_size, 536870912);
  unlink(r->c_str());
}

TEST(CoreStaging, SignedModeVerifiesStrictlyOnce) {
  CoreEnv env;
  StandinLog tool;
  test::LogCapture log;
  env.h->team = kTeam;
  sign(env.corePath(), kTeam);
  const std::string staged = env.layout().coresDir + "/TaVerin-Core";

  auto r = stage(*env.h, env.corePath());
  ASSERT_TRUE(r.ok()) << r.error().text;
  // A single strict verify of the staged copy, not the source, with a requirement naming the team.
  EXPECT_EQ(tool.text(), std::string("codesign\t--verify\t--strict\t-R=anchor apple generic and certificate "
                                     "leaf[subject.OU] = \"ABCDE12345\"\t") +
                             staged + "\n");
  EXPECT_EQ(log.lines().size(), 1u);

  // Unchanged: no second check, no log line.
  r = stage(*env.h, env.corePath());
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Reuse skips the signature check entirely.
  EXPECT_EQ(tool.count(), 1);
  EXPECT_EQ(log.lines().size(), 1u);

  // The signed sample core still runs as the core.
  auto c = env.start(1001, "sample-core-exit: 7\n");
  ASSERT_TRUE(c.ok()) << c.error().text;
  coretest::Collector col(*c);
  EXPECT_EQ(col.all().back().Code, std::optional<int64_t>(7));
}

TEST(CoreStaging, FailedSignatureCheckForgetsTheCopy) {
  CoreEnv env;
  StandinLog tool;
  env.h->team = kTeam;
  const std::string staged = env.layout().coresDir + "/TaVerin-Core";
  sign(env.corePath(), kTeam);
  ASSERT_TRUE(stage(*env.h, env.corePath()).ok());

  // A core of another team: refused, the copy deleted and forgotten.
  sign(env.corePath(), "ZZZZZ99999");
  auto r = stage(*env.h, env.corePath());
  ASSERT_FALSE(r.ok());
  // A core signed by another team makes the check exit with status 3. The error text starts with
  // that status, and the staged copy and its digest are removed.
  EXPECT_EQ(r.error().text.rfind("core signature check failed: exit status 3: ", 0), 0u) << r.error().text;
  EXPECT_FALSE(test::exists(staged));
  EXPECT_EQ(env.h->coreSums.count(staged), 0u);

  // An unsigned core: likewise, and each attempt copies and checks again.
  copyCore(env.corePath());
  for (int i = 0; i < 2; ++i) {
    // With the digest forgotten, every attempt copies and verifies again.
    r = stage(*env.h, env.corePath());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("core signature check failed: exit status 1: ", 0), 0u) << r.error().text;
    EXPECT_FALSE(test::exists(staged));
  }
  // Four verifications: the first success, the wrong team, and the two unsigned attempts.
  EXPECT_EQ(tool.count(), 4);

  // Through startCore the error comes back unchanged.
  auto c = env.start(1001, "");
  ASSERT_FALSE(c.ok());
  // startCore passes the staging error through as is.
  EXPECT_EQ(c.error().text.rfind("core signature check failed: ", 0), 0u);
}

TEST(CoreStaging, UnsignedHelperRunsNoCheck) {
  CoreEnv env;
  StandinLog tool;
  auto r = stage(*env.h, env.corePath());
  ASSERT_TRUE(r.ok()) << r.error().text;
  // With no team set, no verify runs at all.
  EXPECT_EQ(tool.text(), "");
}

}  // namespace
}  // namespace tun
