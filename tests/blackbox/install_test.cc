// install and uninstall of the real binary at the real fixed paths, inside the
// throwaway namespace of scripts/ns-exec.sh, where /bin/launchctl is the
// stand-in: it starts the daemon from the property list like launchd would.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/plist.h"
#include "support/test_support.h"

namespace tun::test {
namespace {

namespace fs = std::filesystem;

const std::string kHelper = "/Library/PrivilegedHelperTools/com.taverin.cloud.tunhelper";
const std::string kPlist = "/Library/LaunchDaemons/com.taverin.cloud.tunhelper.plist";
const std::string kSocket = "/var/run/com.taverin.cloud.tunhelper.sock";
const std::string kLog = "/var/log/com.taverin.cloud.tunhelper.log";
const std::string kStateRoot = "/private/var/db/com.taverin.cloud.tunhelper";
// The job file holds the pid of the daemon that the namespace's launchctl started. daemonArgs
// reads its first number, and stopDaemon boots out only while the file exists.
const std::string kJob = "/var/run/tun-launchctl-standin/com.taverin.cloud.tunhelper.job";
const std::string kTarget = "system/com.taverin.cloud.tunhelper";

// Each launchctl run is logged as its arguments joined by tabs, so these exact strings are what
// launchctlRuns compares against after filtering on the "launchctl\t" prefix.
const std::string kEnable = "launchctl\tenable\t" + kTarget;
const std::string kBootout = "launchctl\tbootout\t" + kTarget;
const std::string kBootstrap = "launchctl\tbootstrap\tsystem\t" + kPlist;
const std::string kKickstart = "launchctl\tkickstart\t-k\t" + kTarget;

// The namespace's launchctl reads these: fail bootstrap a counted number of times, fail kickstart,
// or never start the daemon. TearDown unsets all three so one test's failures never reach the
// next.
const char* kKnobs[] = {"TUN_LAUNCHCTL_FAIL_BOOTSTRAP", "TUN_LAUNCHCTL_FAIL_KICKSTART", "TUN_LAUNCHCTL_NO_LAUNCH"};

// Both checks are needed: the variable alone could be inherited on the host, while a parent pid of
// 1 means the test process runs directly under the namespace's first process.
bool inNamespace() { return getenv("TUN_IN_NAMESPACE") != nullptr && getppid() == 1; }

// Only the contents of each directory are removed, not the directory itself. directory_iterator
// throws if a directory is absent, so all four must exist inside the namespace.
void cleanFixedPlaces() {
  for (const char* d : {"/private", "/Library", "/run", "/var/log"}) {
    for (auto& e : fs::directory_iterator(d)) removeAll(e.path());
  }
}

std::vector<std::string> repeat(const std::string& s, int n) { return std::vector<std::string>(n, s); }

class Install : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declared after tmp, so tmp is already constructed when this initializer builds a path inside
  // it.
  std::string standinLog = tmp / "standin.log";

  // A daemon left by an earlier test is stopped before wiping, so it cannot keep the socket or job
  // file. The binary is then copied to kHelper, because install refuses to run from any other
  // path.
  void SetUp() override {
    ASSERT_TRUE(inNamespace()) << "black-box tests run only inside scripts/ns-exec.sh";
    stopDaemon();
    cleanFixedPlaces();
    fs::create_directories("/Library/PrivilegedHelperTools");
    fs::create_directories("/Library/LaunchDaemons");
    fs::copy_file(binDir() + "/taverin-tun-helper", kHelper);
    chmod(kHelper.c_str(), 0755);
    setenv("TUN_STANDIN_LOG", standinLog.c_str(), 1);
  }
  // TearDown runs even when SetUp's assertion failed, so the namespace check is repeated here
  // before any wiping.
  void TearDown() override {
    if (!inNamespace()) return;  // never clean the host's own directories
    for (auto k : kKnobs) unsetenv(k);
    stopDaemon();
    unsetenv("TUN_STANDIN_LOG");
    cleanFixedPlaces();
  }
  static void stopDaemon() {
    // The bootout's result is ignored: a job that already ended must not fail the test.
    if (exists(kJob)) (void)runCommand({"/bin/launchctl", "bootout", kTarget});
  }

  CommandResult helper(std::vector<std::string> args, int uid = -1) {
    // The installed path becomes argv[0], so the helper sees itself running from kHelper.
    args.insert(args.begin(), kHelper);
    return runCommand(args, "", uid);
  }
  // The launchctl runs recorded by the stand-in (the daemon's own codesign
  // runs land in the same log and are left out).
  std::vector<std::string> launchctlRuns() const {
    std::vector<std::string> out;
    // A missing log reads as no runs, which is what the refusal tests expect when launchctl never
    // ran.
    std::istringstream in(exists(standinLog) ? readFile(standinLog) : "");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("launchctl\t", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // The argument vector of the daemon that the stand-in started.
  static std::vector<std::string> daemonArgs() {
    std::istringstream job(readFile(kJob));
    long pid = 0;
    // A missing or unparsable pid leaves 0, and the empty result then fails any comparison with
    // serveArgs.
    job >> pid;
    std::vector<std::string> out;
    if (pid <= 0) return out;
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::istringstream in(raw);
    // /proc cmdline separates arguments with NUL bytes, so splitting on '\0' gives back the
    // argument vector exactly.
    for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
    return out;
  }
  static std::vector<std::string> serveArgs(const std::vector<std::string>& ids) {
    // Example: {"502", "501"} gives {kHelper, "serve", "--uid", "502", "--uid", "501"}.
    std::vector<std::string> v = {kHelper, "serve"};
    for (auto& id : ids) {
      v.push_back("--uid");
      v.push_back(id);
    }
    return v;
  }
};

TEST_F(Install, WritesThePropertyListStartsTheDaemonAndReinstallsWithMergedIds) {
  auto r = helper({"install", "--uid", "501"});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(kPlist), buildPlist({501}));
  struct stat st;
  ASSERT_EQ(stat(kPlist.c_str(), &st), 0);
  // The 07777 mask keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  // A failed write names kPlist + ".tmp" (see the write-failure test), and that temporary must not
  // remain after a good install.
  EXPECT_FALSE(exists(kPlist + ".tmp"));
  EXPECT_EQ(launchctlRuns(), (std::vector<std::string>{kEnable, kBootout, kBootstrap}));
  // launchd's part, played by the stand-in: the daemon runs with the list's
  // arguments, logs to the log file and listens.
  EXPECT_EQ(daemonArgs(), serveArgs({"501"}));
  ASSERT_EQ(lstat(kSocket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_NE(readFile(kLog).find(" listening on " + kSocket), std::string::npos) << readFile(kLog);

  // Again with several ids: the new ones first, the installed one kept once,
  // and the running daemon replaced by one with the new arguments.
  unlink(standinLog.c_str());
  // The duplicate 502 is kept once and 501 appears once although it is also installed. 4294967295,
  // the largest uint32, is accepted as an id.
  r = helper({"install", "--uid", "502", "--uid", "501", "--uid", "4294967295", "--uid", "502"});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(readFile(kPlist), buildPlist({502, 501, 4294967295u}));
  EXPECT_EQ(launchctlRuns(), (std::vector<std::string>{kEnable, kBootout, kBootstrap}));
  EXPECT_EQ(daemonArgs(), serveArgs({"502", "501", "4294967295"}));
}

TEST_F(Install, ExistingListIsMergedOrReplacedWhateverItHolds) {
  // 8 MiB of NUL bytes followed by a --uid string and its value separated by blank lines. The
  // reader must scan the whole file and allow whitespace between the two.
  const std::string u = "<string>--uid</string>";
  std::string huge(8 << 20, '\0');
  huge += u + "\n\n<string>77</string>";
  struct Case {
    const char* what;
    std::string old;
    std::vector<uint32_t> want;
  } cases[] = {
      {"installed list", buildPlist({502, 501}), {501, 502}},
      {"ids split over lines, too large, repeated",
       "junk " + u + "\r\n\t <string>503</string>" + u + "<string>4294967296</string>" + u + "<string>501</string>" +
           u + "<string>503</string>",
       {501, 503}},
      {"binary junk", std::string("\x00\xff\xfe\x80 bplist00", 13), {501}},
      {"huge file with an id at the end", huge, {501, 77}},
  };
  // Expected order is new ids first, then old ones not already present. Installed {502, 501} plus
  // new 501 gives {501, 502}. In the junk case, 4294967296 does not fit in a uint32 and is
  // dropped, and the repeated 503 is kept once.
  for (auto& c : cases) {
    // The old list is written with mode 0600, so the 0644 check shows that install sets the mode
    // rather than keeping the old one.
    writeFile(kPlist, c.old, 0600);
    auto r = helper({"install", "--uid", "501"});
    ASSERT_EQ(r.exitCode(), 0) << c.what << ": " << r.err;
    EXPECT_EQ(readFile(kPlist), buildPlist(c.want)) << c.what;
    struct stat st;
    ASSERT_EQ(stat(kPlist.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
  }
}

TEST_F(Install, BootstrapFailingTwiceThenSucceedingNeedsNoKickstart) {
  // The first two bootstraps fail and the third succeeds, giving three bootstrap records and no
  // kickstart.
  setenv("TUN_LAUNCHCTL_FAIL_BOOTSTRAP", "2", 1);
  auto r = helper({"install", "--uid", "501"});
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(launchctlRuns(), (std::vector<std::string>{kEnable, kBootout, kBootstrap, kBootstrap, kBootstrap}));
  EXPECT_EQ(daemonArgs(), serveArgs({"501"}));
}

TEST_F(Install, TenFailedBootstrapsThenKickstart) {
  std::vector<std::string> want = {kEnable, kBootout};
  for (auto& b : repeat(kBootstrap, 10)) want.push_back(b);
  want.push_back(kKickstart);

  // Twenty failures are requested but only ten bootstraps are recorded, which shows the
  // installer's retry limit. The error text joins the bootstrap and kickstart failures.
  setenv("TUN_LAUNCHCTL_FAIL_BOOTSTRAP", "20", 1);
  setenv("TUN_LAUNCHCTL_FAIL_KICKSTART", "1", 1);
  auto r = helper({"install", "--uid", "501"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err,
            "error: launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error; kickstart: exit "
            "status 1: Could not kickstart service \"com.taverin.cloud.tunhelper\": 1: Operation not permitted\n");
  EXPECT_EQ(launchctlRuns(), want);
  EXPECT_EQ(readFile(kPlist), buildPlist({501})) << "the list stays written";

  // The same with a kickstart that works: it starts the daemon from the list.
  unsetenv("TUN_LAUNCHCTL_FAIL_KICKSTART");
  unlink(standinLog.c_str());
  // The bootstrap knob is still set, so the same ten bootstraps fail. The kickstart now succeeds
  // and starts the daemon from the list.
  r = helper({"install", "--uid", "501"});
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(launchctlRuns(), want);
  EXPECT_EQ(daemonArgs(), serveArgs({"501"}));
}

TEST_F(Install, DaemonThatNeverListens) {
  // launchctl reports success but no daemon ever creates the socket, so install must give up on
  // its own.
  setenv("TUN_LAUNCHCTL_NO_LAUNCH", "1", 1);
  auto start = std::chrono::steady_clock::now();
  auto r = helper({"install", "--uid", "501"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "error: helper did not start listening in time\n");
  EXPECT_EQ(readFile(kPlist), buildPlist({501}));
  EXPECT_EQ(launchctlRuns(), (std::vector<std::string>{kEnable, kBootout, kBootstrap}));
  // 50 attempts 100 ms apart: it waited, and did not wait for ever.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(Install, PropertyListThatCannotBeWrittenStopsBeforeLaunchctl) {
  // Without the directory the temporary file cannot be created, and no launchctl run may happen
  // after that failure.
  removeAll("/Library/LaunchDaemons");
  auto r = helper({"install", "--uid", "501"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("/Library/LaunchDaemons/com.taverin.cloud.tunhelper.plist.tmp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no such file or directory"), std::string::npos) << r.err;
  EXPECT_TRUE(launchctlRuns().empty());
}

TEST_F(Install, RefusalsChangeNothing) {
  writeFile(kPlist, "old list", 0644);
  fs::create_directories(tmp / "elsewhere");
  std::string copy = tmp / "elsewhere/com.taverin.cloud.tunhelper";
  fs::copy_file(kHelper, copy);
  chmod(copy.c_str(), 0755);
  std::string link = tmp / "link";
  ASSERT_EQ(symlink(kHelper.c_str(), link.c_str()), 0);
  // The same file reached through a doubled slash is still refused, and the error repeats the path
  // as given.
  std::string doubled = "/Library//PrivilegedHelperTools/com.taverin.cloud.tunhelper";
  const std::string from = "error: install must be run from " + kHelper + " (running from ";

  struct Case {
    std::vector<std::string> argv;
    int uid;
    std::string err;
  } cases[] = {
      {{kHelper, "install", "--uid", "501"}, 1001, "error: install must run as root\n"},
      {{kHelper, "uninstall"}, 1001, "error: uninstall must run as root\n"},
      {{link, "install", "--uid", "501"}, -1, from + link + ")\n"},
      {{copy, "install", "--uid", "501"}, -1, from + copy + ")\n"},
      {{doubled, "install", "--uid", "501"}, -1, from + doubled + ")\n"},
      {{link, "install"}, -1, from + link + ")\n"},  // the location is checked before the ids
      {{kHelper, "install"}, -1, "error: missing --uid\n"},
      {{kHelper, "install", "--uid", "abc", "--uid=5", "501"}, -1, "error: missing --uid\n"},
  };
  // Neither "abc" nor "--uid=5" counts as an id, hence "missing --uid". Every refusal exits 1 with
  // exactly its message and nothing on stdout.
  for (auto& c : cases) {
    auto r = runCommand(c.argv, "", c.uid);
    EXPECT_EQ(r.exitCode(), 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(kPlist), "old list");
  EXPECT_TRUE(exists(kHelper));
  EXPECT_TRUE(launchctlRuns().empty());
}

TEST_F(Install, UninstallOnACleanSystemSucceedsSilently) {
  // Uninstall runs from a copy outside the install directory, with an extra argument and no
  // install directory at all, and still succeeds with only a bootout.
  std::string copy = tmp / "taverin-tun-helper";
  fs::copy_file(kHelper, copy);
  chmod(copy.c_str(), 0755);
  removeAll("/Library/PrivilegedHelperTools");
  auto r = runCommand({copy, "uninstall", "extra"});
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(launchctlRuns(), (std::vector<std::string>{kBootout}));
}

TEST_F(Install, UninstallAfterInstallRemovesEverythingButTheLog) {
  ASSERT_EQ(helper({"install", "--uid", "501"}).exitCode(), 0);
  std::istringstream job(readFile(kJob));
  long pid = 0;
  job >> pid;
  ASSERT_GT(pid, 0);
  // State the daemon would leave, with a link out of it that must not be followed.
  fs::create_directories(kStateRoot + "/users/501/providers");
  fs::create_directories(kStateRoot + "/cores");
  writeFile(kStateRoot + "/users/501/config.yaml", "x", 0644);
  writeFile(tmp / "outside", "keep", 0644);
  ASSERT_EQ(symlink(tmp.path().c_str(), (kStateRoot + "/users/501/providers/out").c_str()), 0);

  unlink(standinLog.c_str());
  auto r = helper({"uninstall"});
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(launchctlRuns(), (std::vector<std::string>{kBootout}));
  for (auto& p : {kPlist, kSocket, kHelper, kStateRoot, kJob}) EXPECT_FALSE(exists(p)) << p;
  EXPECT_TRUE(exists(kLog));
  EXPECT_EQ(readFile(tmp / "outside"), "keep");
  // Only the state root is removed, not its parent directory.
  EXPECT_TRUE(exists("/private/var/db"));
  // The daemon is gone (bash, pid 1 of the namespace, reaps it).
  for (int i = 0; i < 100 && kill(static_cast<pid_t>(pid), 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);
}

}  // namespace
}  // namespace tun::test
