/*
 * Runs prepareRuntime and writeBackCache as root against a temporary layout and checks the files
 * they produce. The fixture gives each test a home owned by kUser with group kHomeGroup and a
 * small configuration that names one provider path. The preparation tests check what lands in the
 * root-owned runtime directory, what is refused, and which failures leave the state root unmade.
 * The write-back tests always prepare first, because writeBackCache works only from the
 * RuntimeInfo that preparation returns (home, uid, gid, hasCache, cacheSum). Log lines are
 * captured per test, so a stray line fails every test that expects silence.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/layout.h"
#include "base/sha256.h"
#include "root/runtime_fixture.h"
#include "runtime/files.h"
#include "runtime/runtime.h"

namespace tun {
namespace {

using namespace tun::test;
using namespace tun::test::rt;

class RuntimePrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    layout = Layout::under(t / "state");
    layout.procRoot = t / "proc";
    home = mkdirOwned(t / "home", kUser);
    // The home's group is set to kHomeGroup so preparation records it as info->gid, which
    // write-back then gives to the cache it creates.
    own(home, kUser, kHomeGroup);
    config = home + "/config.yaml";
    // The provider path is what makes "providers" part of the runtime copy; once the configuration
    // cannot be decoded, that directory is not copied.
    fileOwned(config, "mixed-port: 7890\nrule-providers:\n  r: {path: ./providers/r.yaml}\n");
    // The runtime directory for a user is usersDir followed by the decimal uid.
    rtdir = layout.usersDir + "/" + std::to_string(kUser);
  }
  Result<RuntimeInfo> prepare() { return prepareRuntime(layout, kUser, home, config); }
  // If the state root is absent, a failed check came before any directory was made.
  void expectNothingCreated() { EXPECT_FALSE(exists(layout.stateRoot)); }

  TempDir t;
  Layout layout;
  std::string home, config, rtdir;
  LogCapture logs;
};

TEST_F(RuntimePrepare, BuildsTheRuntimeDirectory) {
  fileOwned(home + "/cache.db", "cache-bytes");
  fileOwned(home + "/geoip.metadb", "geo");
  setMtime(home + "/geoip.metadb", 1600000000, 42);
  fileOwned(home + "/GeoSite.dat", "site");
  mkdirOwned(home + "/providers");
  fileOwned(home + "/providers/r.yaml", "payload");
  mkdirOwned(home + "/rules");
  fileOwned(home + "/rules/a", "a");
  mkdirOwned(home + "/unlisted");
  fileOwned(home + "/unlisted/x", "x");

  // A umask of 077 would strip the 0755 and 0644 bits below, so these modes show the runtime files
  // get explicit modes rather than umask-derived ones.
  auto info = withUmask(077, [&] { return prepare(); });
  ASSERT_TRUE(info.ok()) << info.error().text;
  EXPECT_EQ(info->dir, rtdir);
  EXPECT_EQ(info->home, home);
  EXPECT_EQ(info->uid, kUser);
  EXPECT_EQ(info->gid, kHomeGroup);
  EXPECT_EQ(info->config, readFile(config));
  EXPECT_TRUE(info->hasCache);
  // cacheSum holds the digest of the home cache as it was copied; write-back compares against it
  // to decide whether anything changed.
  EXPECT_EQ(info->cacheSum, sha256("cache-bytes"));

  struct Want {
    std::string path;
    mode_t mode;
    bool dir;
  } wants[] = {
      {layout.stateRoot, 0755, true},
      {layout.usersDir, 0755, true},
      {rtdir, 0700, true},
      {rtdir + "/cache.db", 0600, false},
      {rtdir + "/geoip.metadb", 0644, false},
      {rtdir + "/GeoSite.dat", 0644, false},
      {rtdir + "/providers", 0755, true},
      {rtdir + "/providers/r.yaml", 0644, false},
      {rtdir + "/rules/a", 0644, false},
  };
  for (auto& w : wants) {
    struct stat st = lstatOf(w.path);
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(S_ISDIR(st.st_mode), w.dir) << w.path;
    EXPECT_EQ(st.st_uid, 0u) << w.path;
    EXPECT_EQ(st.st_gid, 0u) << w.path;
  }
  EXPECT_EQ(readFile(rtdir + "/cache.db"), "cache-bytes");
  EXPECT_EQ(lstatOf(rtdir + "/geoip.metadb").st_mtim.tv_nsec, 42);
  EXPECT_FALSE(exists(rtdir + "/config.yaml"));  // the core gets it on its standard input
  EXPECT_FALSE(exists(rtdir + "/unlisted"));
  // Only the names that exist in the home are copied, spelled exactly as there; GeoSite.dat does
  // not bring in a lowercase geosite.dat.
  EXPECT_FALSE(exists(rtdir + "/geosite.dat"));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});  // missing data files are silent
}

TEST_F(RuntimePrepare, HomeSwappedAfterValidation) {
  const std::string real = t / "real";
  ASSERT_EQ(::rename(home.c_str(), real.c_str()), 0);
  symlinkOwned(real, home);
  auto r = prepare();
  ASSERT_FALSE(r.ok());
  // Either errno can come from opening the replaced home without following the link, depending on
  // how the open is refused.
  EXPECT_TRUE(r.error().sys == ENOTDIR || r.error().sys == ELOOP);
  EXPECT_EQ(r.error().text, "home: " + errnoText(r.error().sys));
  expectNothingCreated();

  ::unlink(home.c_str());
  // A real directory owned by the other user fails the ownership check instead of the link check.
  mkdirOwned(home, kOther);
  r = prepare();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "home: not a directory owned by the requesting user");
  expectNothingCreated();
}

// Each configuration fault must fail before any directory exists. The size limit is 64 MiB, so
// 67108864 plus one byte gives the 67108865 in the message.
TEST_F(RuntimePrepare, ConfigurationChecks) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {"64 MiB + 1", [&] { sparseOwned(config, (64 << 20) + 1); }, "config: too large (67108865 bytes)"},
      {"a link", [&] { symlinkOwned(home + "/real.yaml", config); }, "config: too many levels of symbolic links"},
      {"another owner's", [&] { fileOwned(config, "a: 1", kOther); }, "config: not owned by the requesting user"},
      {"a FIFO", [&] { fifoOwned(config); }, "config: not a regular file"},
      {"missing", [] {}, "config: no such file or directory"},
  };
  // The link points at a real file of the user, so the refusal comes from the link itself and not
  // from a missing target.
  fileOwned(home + "/real.yaml", "a: 1\n");
  for (auto& c : cases) {
    ::unlink(config.c_str());
    c.make();
    auto r = prepare();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text, c.err) << c.what;
    expectNothingCreated();
  }
  ::unlink(config.c_str());
  sparseOwned(config, 64 << 20);  // exactly the limit: accepted (NUL bytes decode as no YAML)
  auto r = prepare();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->config.size(), size_t{64} << 20);
  EXPECT_TRUE(exists(rtdir));
}

// Each case first runs a good preparation so that a runtime copy exists. It then shows that a home
// cache failing any check removes that copy and reports hasCache false, without a log line. The
// oversized case is 256 MiB plus one byte.
TEST_F(RuntimePrepare, CacheThatFailsAnyCheckRemovesTheRuntimeCopy) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"none", [] {}},
      {"a link", [&] { symlinkOwned(home + "/elsewhere.db", home + "/cache.db"); }},
      {"another owner's", [&] { fileOwned(home + "/cache.db", "theirs", kOther); }},
      {"too large", [&] { sparseOwned(home + "/cache.db", (int64_t{256} << 20) + 1); }},
      {"a directory", [&] { mkdirOwned(home + "/cache.db"); }},
  };
  fileOwned(home + "/elsewhere.db", "not this");
  for (auto& c : cases) {
    fileOwned(home + "/cache.db", "good");
    ASSERT_TRUE(prepare().ok());
    ASSERT_TRUE(exists(rtdir + "/cache.db"));
    // removeAll rather than unlink, because the directory case leaves a directory behind.
    removeAll(home + "/cache.db");
    c.make();
    auto r = prepare();
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_FALSE(r->hasCache) << c.what;
    EXPECT_FALSE(exists(rtdir + "/cache.db")) << c.what;
    EXPECT_FALSE(exists(rtdir + "/cache.db.tmp")) << c.what;
    removeAll(home + "/cache.db");
  }
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST_F(RuntimePrepare, DataFileOutcomes) {
  // Links, files of other owners and FIFOs are skipped silently. Only the oversized Country.mmdb
  // (268435457 bytes) is logged, under its bare name. The ordinary ASN.mmdb is still copied.
  symlinkOwned("/etc/shadow", home + "/geoip.metadb");
  fileOwned(home + "/geosite.dat", "theirs", kOther);
  fifoOwned(home + "/GeoIP.dat");
  sparseOwned(home + "/Country.mmdb", (int64_t{256} << 20) + 1);
  fileOwned(home + "/ASN.mmdb", "asn");
  auto r = prepare();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(readFile(rtdir + "/ASN.mmdb"), "asn");
  for (const char* n : {"geoip.metadb", "geosite.dat", "GeoIP.dat", "Country.mmdb"}) {
    EXPECT_FALSE(exists(rtdir + "/" + n)) << n;
  }
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"mirror: Country.mmdb: too large (268435457 bytes)"});
}

// The cache is copied again on every preparation even when unchanged, while the mirrored files
// whose mtime is not newer keep their inodes.
TEST_F(RuntimePrepare, SecondPreparationRewritesOnlyTheCache) {
  fileOwned(home + "/cache.db", "c1");
  fileOwned(home + "/geoip.db", "g");
  mkdirOwned(home + "/providers");
  fileOwned(home + "/providers/r.yaml", "p");
  ASSERT_TRUE(prepare().ok());
  const ino_t cacheIno = lstatOf(rtdir + "/cache.db").st_ino;
  const ino_t geoIno = lstatOf(rtdir + "/geoip.db").st_ino;
  const ino_t provIno = lstatOf(rtdir + "/providers/r.yaml").st_ino;
  auto r = prepare();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(lstatOf(rtdir + "/cache.db").st_ino, cacheIno);  // replaced by a rename
  EXPECT_EQ(lstatOf(rtdir + "/geoip.db").st_ino, geoIno);    // up to date: untouched
  EXPECT_EQ(lstatOf(rtdir + "/providers/r.yaml").st_ino, provIno);
}

// An existing runtime directory owned by the user with mode 0777 is taken back to root and 0700,
// and its contents are kept. The sibling directory of another uid is not touched.
TEST_F(RuntimePrepare, RepairsTheRuntimeDirectoryAndLeavesOthersAlone) {
  ASSERT_TRUE(mkdirRoot(layout.usersDir, 0755).ok());
  mkdirOwned(rtdir, kUser, 0777);
  fileOwned(rtdir + "/kept", "k");
  const std::string other = layout.usersDir + "/" + std::to_string(kOther);
  mkdirOwned(other, kOther, 0750);
  fileOwned(other + "/theirs", "t", kOther);
  ASSERT_TRUE(prepare().ok());
  struct stat st = lstatOf(rtdir);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(readFile(rtdir + "/kept"), "k");
  st = lstatOf(other);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  removeAll(rtdir);
  // A regular file where the runtime directory should be is replaced by a directory on the next
  // preparation.
  writeFile(rtdir, "a file in its place");
  ASSERT_TRUE(prepare().ok());
  EXPECT_TRUE(S_ISDIR(lstatOf(rtdir).st_mode));
}

// When the configuration does not decode, the default directories rules, proxies and cr_providers
// are still mirrored. The providers path that only the configuration names is dropped.
TEST_F(RuntimePrepare, UndecodableConfigurationStillGetsTheDefaults) {
  fileOwned(config, "rule-providers: {r: {path: providers/r.yaml}\n");  // unclosed
  mkdirOwned(home + "/providers");
  mkdirOwned(home + "/rules");
  mkdirOwned(home + "/proxies");
  mkdirOwned(home + "/cr_providers");
  ASSERT_TRUE(prepare().ok());
  for (const char* d : {"rules", "proxies", "cr_providers"}) EXPECT_TRUE(exists(rtdir + "/" + d)) << d;
  EXPECT_FALSE(exists(rtdir + "/providers"));
}

TEST_F(RuntimePrepare, OneBudgetForTheWholePreparation) {
  // All directories of one preparation share one budget: with the count limit
  // reached by "rules", "proxies" is made and logs at its first entry.
  mkdirOwned(home + "/rules");
  // 5000 empty subdirectories fill the count budget exactly, the same number FiveThousandEntries
  // shows being made, so "rules" itself logs nothing. The first entry of "proxies" is then one
  // past the limit.
  for (int i = 0; i < 5000; ++i) mkdirOwned(home + "/rules/d" + std::to_string(i));
  mkdirOwned(home + "/proxies");
  fileOwned(home + "/proxies/p", "p");
  ASSERT_TRUE(prepare().ok());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"mirror: file count limit reached, rest of " + rtdir +
                                                   "/proxies skipped"});
  EXPECT_FALSE(exists(rtdir + "/proxies/p"));
}

// Write-back.

class RuntimeWriteBack : public RuntimePrepare {};

// The runtime cache still matches cacheSum, so write-back must succeed without opening the home at
// all.
TEST_F(RuntimeWriteBack, UnchangedCacheLeavesTheHomeAlone) {
  fileOwned(home + "/cache.db", "same");
  auto info = prepare();
  ASSERT_TRUE(info.ok());
  // Had the write-back touched the home, the link would make it fail.
  const std::string real = t / "real";
  ASSERT_EQ(::rename(home.c_str(), real.c_str()), 0);
  symlinkOwned(real, home);
  EXPECT_TRUE(writeBackCache(*info).ok());
  EXPECT_FALSE(exists(real + "/.cache.db.tun-sync"));
  EXPECT_EQ(readFile(real + "/cache.db"), "same");
}

// hasCache is false, so any runtime cache counts as new. The result must be owned by the user with
// the home's group and mode 0644 under umask 022.
TEST_F(RuntimeWriteBack, NewCacheOwnedByTheUserWithTheHomesGroup) {
  auto info = prepare();
  ASSERT_TRUE(info.ok());
  ASSERT_FALSE(info->hasCache);
  writeFile(rtdir + "/cache.db", "made by the core", 0600);
  // A leftover temporary file from a failed earlier write-back must not block this one and must be
  // gone afterwards.
  fileOwned(home + "/.cache.db.tun-sync", "leftover of a failed write-back");
  Status s = withUmask(022, [&] { return writeBackCache(*info); });
  ASSERT_TRUE(s.ok()) << s.error().text;
  struct stat st = lstatOf(home + "/cache.db");
  EXPECT_EQ(readFile(home + "/cache.db"), "made by the core");
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kHomeGroup);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(exists(home + "/.cache.db.tun-sync"));
}

// Preparation refused the linked cache, so hasCache is false. Write-back then renames a regular
// file over the link, and the link's target keeps its content. 3 MiB makes the copy go through
// several buffers.
TEST_F(RuntimeWriteBack, ChangedCacheReplacesALinkNotItsTarget) {
  fileOwned(t / "target.db", "target content", kUser);
  symlinkOwned(t / "target.db", home + "/cache.db");
  auto info = prepare();
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->hasCache);
  writeFile(rtdir + "/cache.db", std::string(3 << 20, 'c'), 0600);  // several buffers
  ASSERT_TRUE(writeBackCache(*info).ok());
  EXPECT_TRUE(S_ISREG(lstatOf(home + "/cache.db").st_mode));
  EXPECT_EQ(readFile(home + "/cache.db"), std::string(3 << 20, 'c'));
  EXPECT_EQ(readFile(t / "target.db"), "target content");
}

// The steps run in order on one RuntimeInfo, and each step restores the home before the next one
// begins.
TEST_F(RuntimeWriteBack, FailureTable) {
  fileOwned(home + "/cache.db", "old");
  auto info = prepare();
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->hasCache);

  // The core removed its cache: nothing to write back.
  ::unlink((rtdir + "/cache.db").c_str());
  // A missing runtime cache is success, and the old home cache stays.
  EXPECT_TRUE(writeBackCache(*info).ok());
  EXPECT_EQ(readFile(home + "/cache.db"), "old");

  writeFile(rtdir + "/cache.db", "new", 0600);
  // The home replaced by a link while the core ran: nothing written anywhere.
  const std::string real = t / "real";
  ASSERT_EQ(::rename(home.c_str(), real.c_str()), 0);
  symlinkOwned(real, home);
  Status s = writeBackCache(*info);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().sys == ENOTDIR || s.error().sys == ELOOP) << s.error().text;
  EXPECT_EQ(readFile(real + "/cache.db"), "old");
  EXPECT_FALSE(exists(real + "/.cache.db.tun-sync"));
  ::unlink(home.c_str());
  // Puts the real home back in place so the next cases reach the ownership and rename checks.
  ASSERT_EQ(::rename(real.c_str(), home.c_str()), 0);

  // The home handed to another owner.
  own(home, kOther);
  s = writeBackCache(*info);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "not a directory owned by the requesting user");
  // The home group must be restored too, because write-back gives it to the file it creates.
  own(home, kUser, kHomeGroup);

  // "cache.db" is now a directory: the rename fails, the temporary file stays
  // until the next write-back, the directory is unchanged.
  ::unlink((home + "/cache.db").c_str());
  mkdirOwned(home + "/cache.db");
  fileOwned(home + "/cache.db/inside", "i");
  s = writeBackCache(*info);
  ASSERT_FALSE(s.ok());
  // A rename failure reports only the errno text, with no prefix.
  EXPECT_EQ(s.error().text, errnoText(s.error().sys));
  EXPECT_EQ(readFile(home + "/cache.db/inside"), "i");
  EXPECT_EQ(readFile(home + "/.cache.db.tun-sync"), "new");

  // The next one, with the way clear, removes the leftover and succeeds.
  removeAll(home + "/cache.db");
  // Once the directory is gone, the same RuntimeInfo succeeds, and the leftover temporary file is
  // replaced and renamed.
  ASSERT_TRUE(writeBackCache(*info).ok());
  EXPECT_EQ(readFile(home + "/cache.db"), "new");
  EXPECT_FALSE(exists(home + "/.cache.db.tun-sync"));
}

TEST_F(RuntimeWriteBack, WriteFailureRemovesTheTemporaryFile) {
  auto info = prepare();
  ASSERT_TRUE(info.ok());
  writeFile(rtdir + "/cache.db", std::string(100, 'n'), 0600);
  // A write that fails (file size limit) in a child running as root.
  int st = runAs(0, 0, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a 10-byte file size limit, the 100-byte copy fails with EFBIG. SIGXFSZ is ignored so
    // the write returns that error instead of killing the child.
    struct rlimit rl = {10, 10};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Status s = writeBackCache(*info);
    return !s.ok() && s.error().text == "file too large" ? 0 : 1;
  });
  EXPECT_EQ(st, 0);
  // The failed write must not leave a temporary file or a partial cache in the home.
  EXPECT_FALSE(exists(home + "/.cache.db.tun-sync"));
  EXPECT_FALSE(exists(home + "/cache.db"));
}

// The runtime "cache.db" counts only as root's own regular file; whatever
// else is planted there is "no cache": success, and the home stays untouched.
TEST_F(RuntimeWriteBack, OnlyRootsRegularFileIsWrittenBack) {
  auto info = prepare();
  ASSERT_TRUE(info.ok());
  ASSERT_FALSE(info->hasCache);  // so any bytes found would be written back
  const std::string secret = t / "secret";
  writeFile(secret, "root only", 0600);
  const std::string cache = rtdir + "/cache.db";
  auto expectHomeUntouched = [&](const char* what) {
    EXPECT_FALSE(exists(home + "/cache.db")) << what;
    EXPECT_FALSE(exists(home + "/.cache.db.tun-sync")) << what;
  };

  // A link in the runtime directory to a root-only file must not be followed into the user's home.
  ASSERT_EQ(::symlink(secret.c_str(), cache.c_str()), 0);
  Status s = writeBackCache(*info);
  EXPECT_TRUE(s.ok()) << s.error().text;
  expectHomeUntouched("link to a root-owned file");
  ::unlink(cache.c_str());

  // The file is a regular one, but it is owned by the user rather than root, so it counts as no
  // cache.
  fileOwned(cache, "the user's bytes", kUser, 0600);
  s = writeBackCache(*info);
  EXPECT_TRUE(s.ok()) << s.error().text;
  expectHomeUntouched("file of another owner");
  ::unlink(cache.c_str());

  // A FIFO without a writer: the write-back must not wait for one. Should it
  // hang anyway, a writer is opened and closed to release it.
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  std::promise<Status> done;
  auto result = done.get_future();
  std::thread watcher([&] { done.set_value(writeBackCache(*info)); });
  // 60 seconds bounds how long the test waits before treating the write-back as blocked.
  const bool prompt = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!prompt) {
    // A non-blocking write open of a FIFO succeeds only if a reader is waiting, so it releases a
    // write-back stuck opening the FIFO and is harmless otherwise.
    int w = ::open(cache.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  // The thread is joined before the result is read, so the lambda's references to done and info
  // are no longer in use.
  watcher.join();
  EXPECT_TRUE(prompt) << "write-back blocked on a FIFO";
  s = result.get();
  EXPECT_TRUE(s.ok()) << s.error().text;
  expectHomeUntouched("FIFO");
}

}  // namespace
}  // namespace tun
