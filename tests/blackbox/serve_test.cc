// The real daemon binary at its real fixed paths, inside the throwaway
// namespace of scripts/ns-exec.sh.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tun::test {
namespace {

// Fixed install path of the helper under test; placeHelper copies the built binary here and every
// Daemon and runCommand call executes this path.
const std::string kHelper = "/Library/PrivilegedHelperTools/com.taverin.cloud.tunhelper";
// Fixed socket path the daemon listens on, shared by rawExchange, the connect in
// FirstRequestDeadlineCoversTheWholeLine and the socket checks after startup and shutdown.
const std::string kSocket = "/var/run/com.taverin.cloud.tunhelper.sock";

// Mirrors NamespaceGuard's condition, the marker variable set and a parent pid of 1, so SetUp can
// fail a test with a readable message instead of ending the binary.
bool inNamespace() { return getenv("TUN_IN_NAMESPACE") != nullptr && getppid() == 1; }

// Removes every entry inside each fixed directory but keeps the directories themselves, so each
// test starts from the same empty layout; the throwing directory_iterator constructor fails the
// test if one of them is missing.
void cleanFixedPlaces() {
  for (const char* d : {"/private", "/Library", "/Applications", "/run", "/var/log"}) {
    for (auto& e : std::filesystem::directory_iterator(d)) removeAll(e.path());
  }
}

// Must run after cleanFixedPlaces, which empties /Library; overwrite_existing lets the copy
// succeed even if the helper is already there.
void placeHelper() {
  std::filesystem::create_directories("/Library/PrivilegedHelperTools");
  std::filesystem::copy_file(binDir() + "/taverin-tun-helper", kHelper,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(kHelper.c_str(), 0755);
}

// The daemon as a child process with its standard error in a file.
class Daemon {
 public:
  // log_ can be built from dir_ because dir_ is declared first and members initialize in
  // declaration order. In the child, stderr goes to the log and stdin and stdout to /dev/null; the
  // gid is dropped before the uid because a process that is no longer root cannot change its gid.
  // Status 120 marks a failed drop and 127 a failed execv. The parent returns at once without
  // waiting.
  explicit Daemon(std::vector<std::string> args, int uid = -1) : log_(dir_ / "daemon.log") {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      int nul = open("/dev/null", O_RDWR);
      dup2(nul, 0);
      dup2(nul, 1);
      if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) _exit(120);
      std::vector<char*> argv{const_cast<char*>(kHelper.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kHelper.c_str(), argv.data());
      _exit(127);
    }
  }
  // Only an unreaped child is killed and reaped, so a test that already waited never signals a pid
  // that may have been reused.
  ~Daemon() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Polls every 20 ms, so the default 5000 ms gives 250 reads of the whole log; any earlier
  // occurrence of needle counts.
  bool waitForLog(const std::string& needle, int ms = 5000) {
    for (int i = 0; i < ms / 20; ++i) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool waitListening() { return waitForLog(" listening on "); }
  // Returns the raw waitpid status, to be read with WIFEXITED, WEXITSTATUS and the like.
  int terminate(int sig = SIGTERM) {
    kill(pid_, sig);
    return wait();
  }
  int wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return st;
  }
  std::string log() const { return readFile(log_); }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

CommandResult ctl(std::vector<std::string> args, int uid = -1) {
  args.insert(args.begin(), binDir() + "/taverin-tun-ctl");
  return runCommand(args, "", uid);
}

// Connects as root, sends `send`, ends its input and reads the reply to EOF.
std::string rawExchange(const std::string& send) {
  // The two error strings are distinguishable from an empty reply, which the tests use to mean the
  // daemon answered nothing.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, kSocket.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  if (!send.empty() && write(fd, send.data(), send.size()) < 0) return "write failed";
  // Half-closing signals end of input while the read side stays open, so the loop below reads
  // until the daemon closes the connection.
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order matters: the wipe removes any helper left by an earlier test, then a fresh one is
    // placed.
    ASSERT_TRUE(inNamespace()) << "black-box tests run only inside scripts/ns-exec.sh";
    cleanFixedPlaces();
    placeHelper();
  }
};

TEST_F(Serve, CommandLineUsageAndVersion) {
  const std::string usage =
      "taverin-tun-helper 1.1.0\nusage: taverin-tun-helper version | install --uid <uid> | uninstall | serve "
      "--uid <uid> [--uid <uid> ...]\n";
  // Each list, including none at all, must fail with status 2 and the exact usage text; "Serve",
  // "VERSION" and the dashed forms show that command words are matched exactly. The size streamed
  // on failure tells which list broke.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Serve"}, {"--version"}, {"VERSION"}, {"-serve"}}) {
    args.insert(args.begin(), kHelper);
    auto r = runCommand(args);
    EXPECT_EQ(r.exitCode(), 2) << args.size();
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  // version ignores trailing words and prints only the bare version.
  auto v = runCommand({kHelper, "version", "extra", "words"});
  EXPECT_EQ(v.exitCode(), 0);
  EXPECT_EQ(v.out, "1.1.0\n");
  EXPECT_EQ(v.err, "");
}

// A regular file sits at the socket path; the root check must fail before the daemon touches it,
// so the content survives.
TEST_F(Serve, RefusedWithoutRootAndLeavesSocketAlone) {
  std::filesystem::create_directories("/var/run");
  writeFile(kSocket, "not a socket", 0600);
  auto r = runCommand({kHelper, "serve", "--uid", "1001"}, "", 1001);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "error: serve must run as root\n");
  EXPECT_EQ(readFile(kSocket), "not a socket");
}

TEST_F(Serve, StartsReplacesStaleSocketAnswersAndStopsOnSigterm) {
  writeFile(kSocket, "stale", 0600);
  // "abc" is dropped without error while the duplicate 1001 is kept, as the uids=[1001 1001] in
  // the log line below shows.
  Daemon d({"serve", "--uid", "1001", "--uid", "abc", "--uid", "1001"});
  ASSERT_TRUE(d.waitListening()) << d.log();
  std::string log = d.log();
  EXPECT_NE(log.find("warning: helper has no signing Team ID (unsigned build): client and core signature checks "
                     "are disabled\n"),
            std::string::npos);
  EXPECT_NE(log.find(" taverin-tun-helper 1.1.0 listening on /var/run/com.taverin.cloud.tunhelper.sock "
                     "(team=\"\", uids=[1001 1001])\n"),
            std::string::npos)
      << log;
  struct stat st;
  ASSERT_EQ(lstat(kSocket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0666 lets any local user connect; who may issue commands is decided per peer uid
  // afterwards, as the refusal of uid 1002 shows.
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  auto v = ctl({"--raw", "version"}, 1001);
  EXPECT_EQ(v.out, "{\"ok\":true,\"version\":\"1.1.0\"}\n");
  EXPECT_EQ(ctl({"--raw", "status"}, 1001).out, "{\"ok\":true}\n");
  // stop as uid 0 succeeds although only 1001 was passed with --uid, so root is accepted as a
  // client.
  EXPECT_EQ(ctl({"--raw", "stop"}, 0).out, "{\"ok\":true}\n");
  EXPECT_EQ(ctl({"--raw", "cleanup"}, 1001).out, "{\"ok\":true}\n");
  // The uppercase command is unknown: command names are case-sensitive.
  EXPECT_EQ(ctl({"--raw", "send", "{\"cmd\":\"STATUS\"}"}, 1001).out, "{\"error\":\"unknown command\"}\n");
  auto refused = ctl({"--raw", "version"}, 1002);
  EXPECT_EQ(refused.out, "{\"error\":\"unauthorized: uid 1002 is not allowed\"}\n");
  EXPECT_EQ(refused.exitCode(), 1);
  EXPECT_TRUE(d.waitForLog(" uid=1002 exe=\"" + binDir() + "/taverin-tun-ctl\": uid 1002 is not allowed\n")) << d.log();

  // A client that connects and closes at once: no reply, no log line.
  size_t before = d.log().size();
  // An empty input and a request lacking its line feed both get no reply, and the unchanged log
  // size after 100 ms shows neither is logged.
  EXPECT_EQ(rawExchange(""), "");
  EXPECT_EQ(rawExchange("{\"cmd\":\"version\"}"), "");  // no line feed before end of input
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.log().size(), before);

  int status = d.terminate(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A clean SIGTERM exit removes the socket file.
  EXPECT_FALSE(exists(kSocket));
}

TEST_F(Serve, SweepsStrayRootProcessesAtStartAndOnCleanup) {
  // A root "core" whose parent is no helper: a copy of sleep under the core's name.
  TempDir t;
  // A copy of sleep named like the core, whose parent is the test process, not a helper.
  std::string fake = t / "TaVerin-Core";
  std::filesystem::copy_file("/usr/bin/sleep", fake);
  chmod(fake.c_str(), 0755);
  auto spawnStray = [&] {
    pid_t p = fork();
    if (p == 0) {
      execl(fake.c_str(), fake.c_str(), "600", nullptr);
      _exit(127);
    }
    return p;
  };
  pid_t first = spawnStray();
  // The pause lets execl finish so the stray runs under the core's name before the startup sweep
  // looks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Without --uid the daemon still sweeps at startup and logs each killed pid.
  Daemon d({"serve"});
  ASSERT_TRUE(d.waitListening()) << d.log();
  int st = 0;
  ASSERT_EQ(waitpid(first, &st, 0), first);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_NE(d.log().find("killed stray root processes: [" + std::to_string(first) + "]\n"), std::string::npos)
      << d.log();

  pid_t second = spawnStray();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // cleanup reports the number killed, and the second call with nothing left leaves the killed
  // field out.
  EXPECT_EQ(ctl({"--raw", "cleanup"}).out, "{\"ok\":true,\"killed\":1}\n");
  ASSERT_EQ(waitpid(second, &st, 0), second);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_EQ(ctl({"--raw", "cleanup"}).out, "{\"ok\":true}\n");
}

TEST_F(Serve, SignedHelperReadsItsTeamID) {
  auto sign = runCommand({"/usr/bin/codesign", "-s", "ABCDE12345", "-i", "com.taverin.cloud.tunhelper", kHelper});
  ASSERT_EQ(sign.exitCode(), 0) << sign.err;
  Daemon d({"serve", "--uid", "1001"});
  ASSERT_TRUE(d.waitListening()) << d.log();
  EXPECT_NE(d.log().find("(team=\"ABCDE12345\", uids=[1001])"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("warning:"), std::string::npos);
  // A client outside any app bundle is refused by a signed helper.
  auto r = ctl({"--raw", "version"}, 1001);
  // The escaped quotes mean the client path appears quoted inside the error text.
  EXPECT_EQ(r.out, "{\"error\":\"unauthorized: client \\\"" + binDir() + "/taverin-tun-ctl\\\" is not an app\"}\n");
}

TEST_F(Serve, SigtermStopsTheRunningCoreFirstAndASecondOneChangesNothing) {
  // A user's home and a core that ignores SIGTERM, so the stop needs SIGKILL.
  TempDir home;
  std::filesystem::create_directories("/Applications/T.app/Contents/Resources/bin");
  const std::string core = "/Applications/T.app/Contents/Resources/bin/TaVerin-Core";
  std::filesystem::copy_file(binDir() + "/sample-core", core);
  chmod(core.c_str(), 0755);
  writeFile(home / "config.yaml",
            "sample-core-on-term: log\nsample-core-stdout: up\nsample-core-wait: any\n");
  // Home and config belong to uid 1001, the user the client below runs as.
  ASSERT_EQ(chown(home.path().c_str(), 1001, 1001), 0);
  ASSERT_EQ(chown((home / "config.yaml").c_str(), 1001, 1001), 0);

  Daemon d({"serve", "--uid", "1001"});
  ASSERT_TRUE(d.waitListening()) << d.log();
  TempDir out;
  pid_t client = fork();
  if (client == 0) {
    int fd = open((out / "client.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    if (setgid(1001) != 0 || setuid(1001) != 0) _exit(120);
    std::string ctlPath = binDir() + "/taverin-tun-ctl";
    std::string cfg = home / "config.yaml";
    execl(ctlPath.c_str(), ctlPath.c_str(), "--raw", "start", "--core", core.c_str(), "--home",
          home.path().c_str(), "--config", cfg.c_str(), nullptr);
    _exit(127);
  }
  bool up = false;
  // Up to 250 polls of 20 ms, about 5 s, for the core's "up" line relayed to the client.
  for (int i = 0; i < 250 && !up; ++i) {
    up = readFile(out / "client.out").find("\"line\":\"up\"") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << readFile(out / "client.out") << d.log();

  auto t0 = std::chrono::steady_clock::now();
  // The first SIGTERM makes the daemon stop the running core before exiting.
  kill(d.pid(), SIGTERM);
  ASSERT_TRUE(d.waitForLog("core started")) << d.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Sent 500 ms into the stop; the exit status, the time bounds and the SIGKILL line below show it
  // neither restarts nor cuts short the stop.
  kill(d.pid(), SIGTERM);  // during the stop: no effect
  int st = d.wait();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The core logs SIGTERM instead of exiting, so the stop waits for its grace period and then uses
  // SIGKILL; the upper bound keeps that period bounded.
  EXPECT_GE(secs, 4.5);  // the core ignored SIGTERM and needed SIGKILL
  EXPECT_LT(secs, 9.0);
  EXPECT_FALSE(exists(kSocket));
  EXPECT_NE(d.log().find("core exited pid="), std::string::npos) << d.log();
  EXPECT_NE(d.log().find(" signal=SIGKILL "), std::string::npos) << d.log();
  int cst = 0;
  waitpid(client, &cst, 0);
  // The core's "got SIGTERM" line reached the client, so SIGTERM was delivered before SIGKILL.
  EXPECT_NE(readFile(out / "client.out").find("\"line\":\"got SIGTERM"), std::string::npos)
      << readFile(out / "client.out");
}

TEST_F(Serve, FirstRequestDeadlineCoversTheWholeLine) {
  Daemon d({"serve"});
  ASSERT_TRUE(d.waitListening()) << d.log();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, kSocket.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto start = std::chrono::steady_clock::now();
  // Trickle one byte a second: the deadline still ends the read at 30 s.
  std::thread trickle([fd] {
    // One space a second for up to 45 s, longer than the 30 s deadline; MSG_NOSIGNAL keeps a send
    // after the daemon closes from raising SIGPIPE in the test binary.
    for (int i = 0; i < 45; ++i) {
      if (send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Shutting down both directions makes the trickle's next send fail, so join returns soon instead
  // of waiting out the 45 s.
  shutdown(fd, SHUT_RDWR);
  trickle.join();
  close(fd);
  // A deadline reset by each byte would run past 33 s; the bounds show it covers the whole first
  // line from connect.
  EXPECT_GE(secs, 29.5);
  EXPECT_LT(secs, 33.0);
  EXPECT_EQ(out.rfind("{\"error\":\"", 0), 0u) << out;
  EXPECT_NE(out.find("timeout"), std::string::npos) << out;
}

}  // namespace
}  // namespace tun::test
