// Core launch and supervision with the real sample core: what the core sees
// of its process set-up, exit records, line relay, the exit watcher's order,
// the slot rules between users, and the stop sequence.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/path.h"
#include "root/core_fixture.h"

namespace tun {
namespace {

using coretest::Collector;
using coretest::CoreEnv;
using coretest::msSince;
using coretest::reportValue;
using Clock = std::chrono::steady_clock;

// Sets the daemon's invariant on the test process: every descriptor
// close-on-exec, SIGINT and SIGTERM blocked in the launching thread, and
// SIGINT ignored, so that the core's view proves the launch resets them.
class DaemonLike {
 public:
  // Collects every descriptor number under /proc/self/fd and marks each one above 2 close-on-exec.
  // It then blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and sets SIGINT to be
  // ignored. The previous mask and the previous SIGINT action are saved so the destructor can put
  // them back.
  DaemonLike() {
    if (DIR* d = opendir("/proc/self/fd")) {
      std::vector<int> fds;
      while (auto* e = readdir(d)) {
        // Skips the "." and ".." entries; each other name is a descriptor number.
        if (e->d_name[0] != '.') fds.push_back(atoi(e->d_name));
      }
      closedir(d);
      // The numbers are gathered before closedir, so the flags are not changed while the directory
      // is still being read. Descriptors 0 to 2 keep their inherited state.
      for (int fd : fds) {
        if (fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    // pthread_sigmask changes only this thread's mask, which is the mask a launch from this thread
    // starts from.
    pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &oldInt_);
  }
  ~DaemonLike() {
    // Restores in the reverse order of the constructor: first the SIGINT action, then the thread's
    // mask.
    sigaction(SIGINT, &oldInt_, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  sigset_t oldMask_;
  struct sigaction oldInt_;
};

// The sample core prints "report <key> <rest>" lines about its own process. The test checks its
// arguments, environment, working directory, credentials, process group, signal state, open
// descriptors and the config it read.
TEST(CoreLaunch, CoreSeesItsContract) {
  CoreEnv env;
  test::LogCapture log;
  const std::string config = "mixed-port: 7890\nsample-core-report: all\nsample-core-exit: 0\n";
  std::shared_ptr<CoreProc> c;
  {
    DaemonLike daemon;
    auto r = env.start(1001, config);
    ASSERT_TRUE(r.ok()) << r.error().text;
    c = *r;
  }
  Collector col(c);
  auto lines = col.lines("stdout");
  const std::string dir = env.layout().usersDir + "/1001";
  const std::string staged = env.layout().coresDir + "/TaVerin-Core";

  // Five arguments: the staged path, then "-d <user dir>" and "-f -".
  EXPECT_EQ(reportValue(lines, "argc"), "5");
  EXPECT_EQ(reportValue(lines, "argv[0]"), staged);
  EXPECT_EQ(reportValue(lines, "argv[1]"), "-d");
  EXPECT_EQ(reportValue(lines, "argv[2]"), dir);
  EXPECT_EQ(reportValue(lines, "argv[3]"), "-f");
  EXPECT_EQ(reportValue(lines, "argv[4]"), "-");
  EXPECT_EQ(reportValue(lines, "envc"), "3");
  EXPECT_EQ(reportValue(lines, "env[0]"), "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(reportValue(lines, "env[1]"), "HOME=" + dir);
  EXPECT_EQ(reportValue(lines, "env[2]"), "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX=" + dir + "/controller.sock");
  EXPECT_EQ(reportValue(lines, "cwd"), dir);
  // reportValue gives everything after the key, so this one value holds all four ids of one report
  // line.
  EXPECT_EQ(reportValue(lines, "uid"), "0 gid=0 euid=0 egid=0");
  // A pid equal to its pgid means the core leads its own process group. The group stop in
  // StopAnsweredAndIgnoredTerm relies on this.
  EXPECT_EQ(reportValue(lines, "pid"), std::to_string(c->pid) + " pgid=" + std::to_string(c->pid));
  // An empty mask and default handlers show the launch undid the mask and the SIG_IGN that
  // DaemonLike set.
  EXPECT_EQ(reportValue(lines, "sigmask"), "[]");
  EXPECT_EQ(reportValue(lines, "sigterm"), "default sigint=default");
  EXPECT_EQ(reportValue(lines, "config-bytes"),
            std::to_string(config.size()) + " config-sha256=" + hexDigest(sha256(config)));

  // Exactly its three pipes: nothing else of the launching process.
  std::vector<std::string> fds;
  for (auto& l : lines) {
    // Strips the 10-character "report fd " prefix, so "report fd 0=pipe:[42]" becomes
    // "0=pipe:[42]".
    if (l.rfind("report fd ", 0) == 0) fds.push_back(l.substr(10));
  }
  // Exactly three descriptors, even though DaemonLike left the test's other descriptors open (only
  // marked close-on-exec).
  ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
  for (int i = 0; i < 3; ++i) {
    // "0=pipe:[" is 8 characters, so descriptors 0, 1 and 2 must each be a pipe, in that order.
    EXPECT_EQ(fds[i].substr(0, 8), std::to_string(i) + "=pipe:[") << fds[i];
  }

  auto all = col.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().Event, "exit");
  EXPECT_EQ(all.back().Code, std::optional<int64_t>(0));
  EXPECT_EQ(all.back().Signal, "");

  // The staged copy and its directories.
  struct stat st;
  // The staged copy is mode 0700 and owned by root. The cores directory is also 0700, and the
  // state root is 0755.
  ASSERT_EQ(stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat(env.layout().coresDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(env.layout().stateRoot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The exit log line is checked only after done is raised.
  c->done.wait();
  EXPECT_TRUE(log.contains("core copy updated: " + staged + " (from " + env.corePath() + ")"));
  EXPECT_TRUE(log.contains("core started pid=" + std::to_string(c->pid) + " core=" + staged + " (from " +
                           env.corePath() + ") home=" + dir));
  EXPECT_TRUE(log.contains("core exited pid=" + std::to_string(c->pid) + " code=0 signal= err=<nil>"));
}

TEST(CoreLaunch, StartLogNamesCorePathAsSent) {
  CoreEnv env;
  test::LogCapture log;
  Request req = env.request(1001, "sample-core-exit: 0\n");
  // Uses "." and ".." segments and a doubled slash. It names the same file only because the core's
  // directory is called bin.
  req.Core = dirName(env.corePath()) + "/./../bin//TaVerin-Core";
  auto r = startCore(*env.h, env.peer(1001), req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  Collector col(*r);
  // Drains the messages through the exit record before waiting on done.
  col.all();
  (*r)->done.wait();
  // The start line repeats req.Core as sent, while the copy line names the file by env.corePath().
  EXPECT_TRUE(log.contains("(from " + req.Core + ") home="));
  EXPECT_TRUE(log.contains("core copy updated: " + env.layout().coresDir + "/TaVerin-Core (from " + env.corePath() + ")"));
}

TEST(CoreLaunch, ExitRecords) {
  struct Case {
    std::string config;
    bool stop;
    int64_t code;
    std::string signal;
  } cases[] = {
      {"sample-core-exit: 0\n", false, 0, ""},
      {"sample-core-exit: 3\n", false, 3, ""},
      {"sample-core-kill: 13\n", false, -1, "SIG13"},
      {"sample-core-kill: 9\n", false, -1, "SIGKILL"},
      {"sample-core-stdout: up\nsample-core-wait: any\n", true, -1, "SIGTERM"},
  };
  CoreEnv env;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.config);
    test::LogCapture log;
    auto r = env.start(1001, tc.config);
    ASSERT_TRUE(r.ok()) << r.error().text;
    Collector col(*r);
    // The stop case sends its stop only after "up", so the core is already inside its wait.
    if (tc.stop) {
      ASSERT_TRUE(col.waitLine("up"));
      stopIf(*env.h, *r);
    }
    auto all = col.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().Event, "exit");
    EXPECT_EQ(all.back().Code, std::optional<int64_t>(tc.code));
    EXPECT_EQ(all.back().Signal, tc.signal);
    // The signal field appears only when a signal is set. For example, exit 3 encodes as
    // {"event":"exit","code":3}, and kill 9 as {"event":"exit","code":-1,"signal":"SIGKILL"}.
    EXPECT_EQ(encodeMessage(all.back()), "{\"event\":\"exit\",\"code\":" + std::to_string(tc.code) +
                                             (tc.signal.empty() ? "" : ",\"signal\":\"" + tc.signal + "\"") + "}");
    (*r)->done.wait();
    EXPECT_TRUE(log.contains("core exited pid=" + std::to_string((*r)->pid) + " code=" + std::to_string(tc.code) +
                             " signal=" + tc.signal + " err=<nil>"));
  }
}

TEST(CoreLaunch, LineSplittingAndLimits) {
  // mib is 1048576 and fits is 1048575. A line of fits bytes plus its LF fills 1 MiB exactly and
  // is kept; a line of mib bytes plus LF does not fit.
  const std::string mib = std::to_string(1 << 20);
  const std::string fits = std::to_string((1 << 20) - 1);
  struct Case {
    std::string config;
    std::vector<std::string> out, err;
  } cases[] = {
      {"sample-core-raw: a\\r\\nb\n", {"a", "b"}, {}},
      {"sample-core-raw: x\\n\\ny\\r\\n\\r\\nz\\r\n", {"x", "", "y", "", "z"}, {}},
      // A line that does not fit into 1 MiB with its LF ends that stream's
      // lines; the other stream goes on, and the core is never blocked.
      {"sample-core-stderr: before\nsample-core-long: 2097152 stderr\nsample-core-stderr: after\n"
       "sample-core-stdout: out-after\n",
       {"out-after"},
       {"before"}},
      {"sample-core-long: " + mib + " stdout\nsample-core-stdout: lost\nsample-core-stderr: kept\n", {}, {"kept"}},
      {"sample-core-long: " + fits + " stderr\nsample-core-stderr: after\n", {}, {std::string((1 << 20) - 1, 'x'), "after"}},
  };
  CoreEnv env;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.config.substr(0, 80));
    // Every case ends with exit 0, so the core finishes on its own and all() returns.
    auto r = env.start(1001, tc.config + "sample-core-exit: 0\n");
    ASSERT_TRUE(r.ok()) << r.error().text;
    Collector col(*r);
    EXPECT_EQ(col.lines("stdout"), tc.out);
    EXPECT_EQ(col.lines("stderr"), tc.err);
    auto all = col.all();
    EXPECT_EQ(all.back().Event, "exit");
    EXPECT_EQ(all.back().Code, std::optional<int64_t>(0));
  }
}

TEST(CoreLaunch, ExitWaitsForChildHoldingOutput) {
  CoreEnv env;
  auto t0 = Clock::now();
  // The child keeps the output pipes open for 1500 ms after the parent writes and exits.
  auto r = env.start(1001, "sample-core-child: 1500\nsample-core-stdout: parent gone\nsample-core-exit: 0\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  Collector col(*r);
  auto all = col.all();
  // all() returns only after the child ends, not when the parent exits.
  EXPECT_GE(msSince(t0), 1400);
  ASSERT_GE(all.size(), 3u);
  // The child's "child done" line is the last line before the exit record.
  EXPECT_EQ(all[all.size() - 2].Line, "child done");
  EXPECT_EQ(all.back().Event, "exit");
  EXPECT_EQ(all.back().Code, std::optional<int64_t>(0));
}

TEST(CoreLaunch, CacheIsBackBeforeExitRecord) {
  CoreEnv env;
  std::string home = env.home(1001);
  test::writeFile(home + "/cache.db", "old", 0644);
  // Makes the cache file belong to uid 1001 before the core changes it.
  coretest::own(home + "/cache.db", 1001);
  auto r = env.start(1001, "sample-core-cache: append +new\nsample-core-exit: 0\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto c = *r;
  std::vector<Message> batch;
  bool sawExit = false;
  // Reads batches until popAll returns false. Every exit record found on the way is checked.
  while (c->events.popAll(batch)) {
    for (auto& m : batch) {
      if (m.Event != "exit") continue;
      sawExit = true;
      // done, and with it the write-back, precedes the exit record.
      EXPECT_TRUE(c->exited());
      EXPECT_EQ(test::readFile(home + "/cache.db"), "old+new");
    }
  }
  EXPECT_TRUE(sawExit);
  struct stat st;
  ASSERT_EQ(stat((home + "/cache.db").c_str(), &st), 0);
  // After the write-back the cache still belongs to the user, not to root.
  EXPECT_EQ(st.st_uid, 1001u);
}

// Even though the second start fails while staging its core, it first stops the running core with
// SIGTERM and leaves the slot empty.
TEST(CoreLaunch, FailedStagingStillStopsPreviousCore) {
  CoreEnv env;
  auto first = env.start(1001, "sample-core-stdout: up\nsample-core-wait: any\n");
  ASSERT_TRUE(first.ok()) << first.error().text;
  Collector col(*first);
  ASSERT_TRUE(col.waitLine("up"));
  Request req = env.request(1001, "");
  req.Core = env.root() + "/missing/TaVerin-Core";
  auto second = startCore(*env.h, env.peer(1001), req);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "core: no such file or directory");
  EXPECT_TRUE((*first)->exited());
  EXPECT_EQ(env.slot(), nullptr);
  EXPECT_EQ(col.all().back().Signal, "SIGTERM");
}

// A root-owned config fails preparation. Its error text comes back as is, and no core is put in
// the slot.
TEST(CoreLaunch, FailedPreparationIsReturnedUnchanged) {
  CoreEnv env;
  Request req = env.request(1001, "x: 1\n");
  coretest::own(req.Config, 0);
  auto r = startCore(*env.h, env.peer(1001), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "config: not owned by the requesting user");
  EXPECT_EQ(env.slot(), nullptr);
}

// --- the slot between users, and the stop sequence (run under TSan) ---

TEST(CoreSlotConcurrency, OtherAccountRule) {
  // A running core of 1001 is tested against a start by user 1002, then by 1001 again, then by uid
  // 0.
  CoreEnv env;
  const std::string waiting = "sample-core-stdout: up\nsample-core-wait: any\n";
  auto a = env.start(1001, waiting);
  ASSERT_TRUE(a.ok()) << a.error().text;
  Collector colA(*a);
  ASSERT_TRUE(colA.waitLine("up"));

  // Another user is refused and changes nothing.
  auto b = env.start(1002, waiting);
  ASSERT_FALSE(b.ok());
  // The other-account refusal is a fixed message. The slot, the running core and the missing 1002
  // user directory are all left as they were.
  EXPECT_EQ(b.error().text, "TUN 正被这台 Mac 上的另一个账户使用");
  EXPECT_EQ(env.slot(), *a);
  EXPECT_FALSE((*a)->exited());
  EXPECT_FALSE(test::exists(env.layout().usersDir + "/1002"));

  // The same user replaces the core; the old watcher leaves the new one alone.
  auto a2 = env.start(1001, waiting);
  ASSERT_TRUE(a2.ok()) << a2.error().text;
  // By the time the replacing start returns, the old core has exited by SIGTERM.
  EXPECT_TRUE((*a)->exited());
  EXPECT_EQ(colA.all().back().Signal, "SIGTERM");
  Collector colA2(*a2);
  ASSERT_TRUE(colA2.waitLine("up"));
  // The slot still holds the new record after the old core's exit record has been read.
  EXPECT_EQ(env.slot(), *a2);

  // uid 0 replaces any core.
  auto root = env.start(0, waiting);
  ASSERT_TRUE(root.ok()) << root.error().text;
  EXPECT_TRUE((*a2)->exited());
  EXPECT_EQ(env.slot(), *root);
  Collector colRoot(*root);
  stopIf(*env.h, *root);
  EXPECT_EQ(colRoot.all().back().Event, "exit");
}

TEST(CoreSlotConcurrency, ExitedCoreOfAnotherUserDoesNotBlock) {
  CoreEnv env;
  // A core of 1001 that has ended but whose record is still in the slot.
  auto ended = std::make_shared<CoreProc>();
  // The pid and uid are only for the record; done being raised is what marks it as ended.
  ended->pid = 999999;
  ended->uid = 1001;
  ended->done.raise();
  {
    // The slot is read and written under h->mu, so it is set under the same lock here.
    std::lock_guard l(env.h->mu);
    env.h->core = ended;
  }
  // User 1002 starts even though the slot names 1001's core, because that record's done is raised.
  auto r = env.start(1002, "sample-core-exit: 0\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  Collector col(*r);
  EXPECT_EQ(col.all().back().Code, std::optional<int64_t>(0));
}

TEST(CoreSlotConcurrency, StopAnsweredAndIgnoredTerm) {
  CoreEnv env;
  {
    // SIGTERM answered: the default core exits 0 at once.
    auto r = env.start(1001, "");
    ASSERT_TRUE(r.ok()) << r.error().text;
    Collector col(*r);
    ASSERT_TRUE(col.waitLine("sample core ready"));
    auto t0 = Clock::now();
    stopIf(*env.h, *r);
    // A core that answers SIGTERM has exited well before the 5-second escalation.
    EXPECT_LT(msSince(t0), 4000);
    EXPECT_TRUE((*r)->exited());
    EXPECT_EQ(col.all().back().Code, std::optional<int64_t>(0));
  }
  {
    // SIGTERM ignored by the core and by a child in its group: both get it,
    // then SIGKILL about 5 seconds later; the stop returns once done.
    auto r = env.start(1001,
                       "sample-core-on-term: log\nsample-core-child: 600000\nsample-core-stdout: up\n"
                       "sample-core-wait: any\n");
    ASSERT_TRUE(r.ok()) << r.error().text;
    Collector col(*r);
    ASSERT_TRUE(col.waitLine("up"));
    ASSERT_TRUE(col.waitLine("child pid="));
    auto t0 = Clock::now();
    stopIf(*env.h, *r);
    // Between 4500 and 7900 ms fits a SIGKILL sent about 5 s after SIGTERM, with slack both ways.
    long long took = msSince(t0);
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 7900);
    EXPECT_TRUE((*r)->exited());
    auto all = col.all();
    EXPECT_EQ(all.back().Signal, "SIGKILL");
    std::set<std::string> termed;
    std::string child;
    for (auto& m : all) {
      // "got SIGTERM pid=" is 16 characters and "child pid=" is 10, so each substr leaves only the
      // pid.
      if (m.Line.rfind("got SIGTERM pid=", 0) == 0) termed.insert(m.Line.substr(16));
      if (m.Line.rfind("child pid=", 0) == 0) child = m.Line.substr(10);
    }
    // The SIGTERM reached exactly the core and its child. This shows it went to the process group,
    // not to the core's pid alone.
    EXPECT_EQ(termed, (std::set<std::string>{std::to_string((*r)->pid), child}));
    // The child is killed before its 600000 ms sleep ends, so it never prints "child done".
    for (auto& m : all) EXPECT_NE(m.Line, "child done");
  }
}

TEST(CoreSlotConcurrency, StopOfUnknownRecordSendsNothing) {
  CoreEnv env;
  auto r = env.start(1001, "sample-core-stdout: up\nsample-core-wait: any\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  Collector col(*r);
  ASSERT_TRUE(col.waitLine("up"));
  auto stranger = std::make_shared<CoreProc>();
  // Same pid, different record. stopIf must match the record itself, so it sends nothing here.
  stranger->pid = (*r)->pid;
  stopIf(*env.h, stranger);
  // A stop for a uid that does not own the core sends nothing either.
  stopFor(*env.h, 1002);
  // done is not raised within 300 ms, so the core is still running after both calls.
  EXPECT_FALSE((*r)->done.waitFor(300));
  stopFor(*env.h, 1001);
  EXPECT_EQ(col.all().back().Signal, "SIGTERM");
  // The watcher empties the slot after the exit record.
  for (int i = 0; i < 200 && env.slot(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(env.slot(), nullptr);
}

}  // namespace
}  // namespace tun
