// The socket service in-process on a temporary layout, with real clients of
// other uids (forked children that drop to the uid before connecting).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "service/server.h"
#include "support/test_support.h"

namespace tun {
namespace {

using test::TempDir;

// Connects to path as uid, sends `send` (optionally half-closing), reads the
// reply to its end and returns it.
std::string exchangeAs(int uid, const std::string& path, const std::string& send, bool halfClose = false) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) _exit(120);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(121);
    // A refusal may arrive (and the server close) before the request is
    // sent: a failed send still goes on to read the reply.
    size_t off = 0;
    while (off < send.size()) {
      ssize_t n = ::send(fd, send.data() + off, send.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (halfClose) shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      if (write(p[1], buf, static_cast<size_t>(n)) != n) _exit(122);
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st;
  waitpid(pid, &st, 0);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(const std::string& team = "") {
    Layout l = Layout::under(root_.path());
    l.procRoot = noProcs_.path();  // the sweep sees no process at all
    l.codesign = test::binDir() + "/codesign";
    std::filesystem::create_directories(std::filesystem::path(l.socketPath).parent_path());
    h_ = std::make_unique<Helper>(l);
    h_->allowed = {0, 1001};
    h_->team = team;
    server_ = std::make_unique<Server>(*h_);
    ASSERT_TRUE(server_->listen());
    loop_ = std::thread([this] { server_->acceptLoop(); });
  }
  void TearDown() override {
    if (server_) server_->closeListener();
    if (loop_.joinable()) loop_.join();
    server_.reset();
    h_.reset();
  }
  const std::string& sock() const { return h_->layout.socketPath; }

  TempDir root_, noProcs_;
  std::unique_ptr<Helper> h_;
  std::unique_ptr<Server> server_;
  std::thread loop_;
};

TEST_F(ServerTest, RepliesToFirstRequestTable) {
  start();
  struct stat st;
  ASSERT_EQ(lstat(sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  std::string exact = "{\"cmd\":\"version\",\"pad\":\"";
  exact += std::string(65536 - exact.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(exact.size(), 65536u);
  struct Case {
    std::string send;
    std::string want;   // exact reply, or a prefix when prefix is set
    bool prefix = false;
  } cases[] = {
      {"{\"cmd\":\"version\"}\n", "{\"ok\":true,\"version\":\"1.1.0\"}\n"},
      {"{\"CMD\":\"version\"}\r\n", "{\"ok\":true,\"version\":\"1.1.0\"}\n"},
      {"{\"cmd\":\"status\"}\n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"stop\"}\n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"cleanup\"}\n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"Status\"}\n", "{\"error\":\"unknown command\"}\n"},
      {"{}\n", "{\"error\":\"unknown command\"}\n"},
      {"null\n", "{\"error\":\"unknown command\"}\n"},
      {"\n", "{\"error\":\"bad request: ", true},
      {"{\"cmd\":1}\n", "{\"error\":\"bad request: ", true},
      {"[]\n", "{\"error\":\"bad request: ", true},
      {"{} {}\n", "{\"error\":\"bad request: ", true},
      {std::string(65536, ' '), "{\"error\":\"request too large\"}\n"},
      {exact, "{\"ok\":true,\"version\":\"1.1.0\"}\n"},
      // Only the first line is ever read outside a session.
      {"{\"cmd\":\"version\"}\n{\"cmd\":\"status\"}\n", "{\"ok\":true,\"version\":\"1.1.0\"}\n"},
      // End of input before a complete line: no reply.
      {"{\"cmd\":\"version\"}", ""},
  };
  for (auto& c : cases) {
    std::string got = exchangeAs(1001, sock(), c.send, true);
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.send << " -> " << got;
      EXPECT_EQ(got.back(), '\n');
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
    } else {
      EXPECT_EQ(got, c.want) << c.send.substr(0, 80);
    }
  }
}

TEST_F(ServerTest, RefusesUidsNotAllowedAndLogsThem) {
  test::LogCapture cap;
  start();
  EXPECT_EQ(exchangeAs(1002, sock(), "{\"cmd\":\"version\"}\n"),
            "{\"error\":\"unauthorized: uid 1002 is not allowed\"}\n");
  EXPECT_EQ(exchangeAs(0, sock(), "{\"cmd\":\"version\"}\n"), "{\"ok\":true,\"version\":\"1.1.0\"}\n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u) << cap.text();
  EXPECT_EQ(lines[0].rfind("rejected client pid=", 0), 0u);
  EXPECT_NE(lines[0].find(" uid=1002 exe=\"/"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 25), ": uid 1002 is not allowed");
}

// A fake core in the slot: a real process in its own group, with a watcher
// thread that reaps it and raises done, as the real exit watcher does.
struct FakeCore {
  std::shared_ptr<CoreProc> c = std::make_shared<CoreProc>();
  std::thread watcher;
  FakeCore(uint32_t uid) {
    pid_t p = fork();
    if (p == 0) {
      setpgid(0, 0);
      execl("/usr/bin/sleep", "sleep", "60", nullptr);
      _exit(127);
    }
    setpgid(p, p);
    c->pid = p;
    c->uid = uid;
    watcher = std::thread([core = c] {
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(core->pid), &info, WEXITED | WNOWAIT);
      {
        std::lock_guard lock(core->reapMu);
        waitpid(core->pid, nullptr, 0);
        core->reaped = true;
      }
      core->done.raise();
    });
  }
  ~FakeCore() {
    {
      std::lock_guard lock(c->reapMu);
      if (!c->reaped) kill(c->pid, SIGKILL);
    }
    watcher.join();
  }
};

TEST_F(ServerTest, SlotStatusAndStopFollowOwnership) {
  start();
  FakeCore core(1002);
  {
    std::lock_guard lock(h_->mu);
    h_->core = core.c;
  }
  const std::string pid = std::to_string(core.c->pid);
  // 1001 neither sees nor stops 1002's core; root sees it.
  EXPECT_EQ(exchangeAs(1001, sock(), "{\"cmd\":\"status\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(exchangeAs(0, sock(), "{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"running\":true,\"pid\":" + pid + "}\n");
  EXPECT_EQ(exchangeAs(1001, sock(), "{\"cmd\":\"stop\"}\n"), "{\"ok\":true}\n");
  EXPECT_FALSE(core.c->exited());
  EXPECT_EQ(kill(core.c->pid, 0), 0);
  // cleanup spares the slot's core (the sweep sees no process here anyway).
  EXPECT_EQ(exchangeAs(1001, sock(), "{\"cmd\":\"cleanup\"}\n"), "{\"ok\":true}\n");
  // Root stops it: SIGTERM to the group, done raised, no SIGKILL needed.
  EXPECT_EQ(exchangeAs(0, sock(), "{\"cmd\":\"stop\"}\n"), "{\"ok\":true}\n");
  EXPECT_TRUE(core.c->exited());
  // The slot still holds the ended core until its watcher empties it; status
  // decides by the slot alone.
  EXPECT_EQ(exchangeAs(0, sock(), "{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"running\":true,\"pid\":" + pid + "}\n");
  std::lock_guard lock(h_->mu);
  h_->core.reset();
}

TEST_F(ServerTest, ManyConcurrentClientsAreServedIndependently) {
  start();
  // One client that never sends anything does not hold up the others.
  int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock().c_str());
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        if (exchangeAs(-1, sock(), "{\"cmd\":\"version\"}\n") == "{\"ok\":true,\"version\":\"1.1.0\"}\n") ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 80);
  close(idle);
}

}  // namespace
}  // namespace tun

namespace tun {
namespace {

// An app bundle whose main executable is a copy of the client tool.
std::string makeApp(const test::TempDir& dir, const std::string& name, const std::string& identifier) {
  std::string app = dir / (name + ".app");
  std::filesystem::create_directories(app + "/Contents/MacOS");
  std::filesystem::create_directories(app + "/Contents/Resources");
  test::writeFile(app + "/Contents/Resources/info.txt", "resources\n");
  std::string exe = app + "/Contents/MacOS/" + name;
  std::filesystem::copy_file(test::binDir() + "/taverin-tun-ctl", exe);
  chmod(exe.c_str(), 0755);
  auto r = test::runCommand({test::binDir() + "/codesign", "-s", "ABCDE12345", "-i", identifier, app});
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  return exe;
}

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(ServerTest, SignedModeAdmitsOnlyTheSignedAppAndRemembersIt) {
  test::TempDir apps, logs;
  const std::string standinLog = logs / "codesign.log";
  setenv("TUN_STANDIN_LOG", standinLog.c_str(), 1);
  std::string good = makeApp(apps, "TaVerinCloud", "com.taverin.cloud");
  std::string other = makeApp(apps, "Other", "com.example.other");
  std::string tampered = makeApp(apps, "Tampered", "com.taverin.cloud");
  test::writeFile(apps / "Tampered.app/Contents/Resources/info.txt", "changed\n");
  std::string loose = apps / "tool";
  std::filesystem::copy_file(test::binDir() + "/taverin-tun-ctl", loose);
  chmod(loose.c_str(), 0755);
  test::writeFile(standinLog, "");
  test::LogCapture cap;
  start("ABCDE12345");

  auto run = [&](const std::string& exe, int count) {
    return test::runCommand({exe, "--socket", sock(), "--raw", "--count", std::to_string(count), "version"}, "", 1001);
  };
  // One process, two connections: one verification.
  auto ok = run(good, 2);
  EXPECT_EQ(ok.out, "{\"ok\":true,\"version\":\"1.1.0\"}\n{\"ok\":true,\"version\":\"1.1.0\"}\n");
  std::string verifyLine = "codesign\t--verify\t-R=anchor apple generic and certificate leaf[subject.OU] = "
                           "\"ABCDE12345\" and identifier \"com.taverin.cloud\"\t" + apps.path() + "/TaVerinCloud.app\n";
  EXPECT_EQ(countLines(test::readFile(standinLog), verifyLine), 1) << test::readFile(standinLog);
  // Another process of the same app is verified again.
  EXPECT_EQ(run(good, 1).exitCode(), 0);
  EXPECT_EQ(countLines(test::readFile(standinLog), verifyLine), 2);

  // Outside a bundle.
  EXPECT_EQ(run(loose, 1).out, "{\"error\":\"unauthorized: client \\\"" + loose + "\\\" is not an app\"}\n");
  // Wrong identifier: the requirement fails (the stand-in exits 3).
  auto wrong = run(other, 1);
  EXPECT_EQ(wrong.out.rfind("{\"error\":\"unauthorized: client signature check failed: exit status 3: ", 0), 0u)
      << wrong.out;
  // A broken seal fails, and a failure is not remembered: two connections, two checks.
  auto bad = run(tampered, 2);
  EXPECT_EQ(countLines(bad.out, "client signature check failed: exit status 1: "), 2) << bad.out;
  EXPECT_EQ(countLines(test::readFile(standinLog), apps.path() + "/Tampered.app\n"), 2);
  EXPECT_TRUE(cap.contains("rejected client pid=")) << cap.text();
  EXPECT_TRUE(cap.contains(" uid=1001 exe=\"" + loose + "\": client \"" + loose + "\" is not an app"));
  unsetenv("TUN_STANDIN_LOG");
}

}  // namespace
}  // namespace tun

namespace tun {
namespace {

// A core whose done signal is never raised (its exit watcher is stuck, say in
// a slow write-back): the stop sends SIGTERM, SIGKILL after 5 s, gives up 3 s
// later with the log line, and leaves the slot alone.
TEST(SlotStop, GivesUpAfterSigkillWithTheLogLine) {
  test::TempDir root;
  Helper h(Layout::under(root.path()));
  auto c = std::make_shared<CoreProc>();
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t p = fork();
  if (p == 0) {
    setpgid(0, 0);
    signal(SIGTERM, SIG_IGN);
    execl("/usr/bin/sleep", "sleep", "60", nullptr);
    _exit(127);
  }
  setpgid(p, p);
  // The pipe closes at exec: from then on SIGTERM is ignored.
  close(ready[1]);
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 0);
  close(ready[0]);
  c->pid = p;
  c->uid = 1001;
  {
    std::lock_guard lock(h.mu);
    h.core = c;
  }
  test::LogCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  stopFor(h, 1001);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 7.9);
  EXPECT_LT(secs, 10.0);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"core pid=" + std::to_string(p) + " did not exit after SIGKILL"});
  int st = 0;
  ASSERT_EQ(waitpid(p, &st, 0), p);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);  // SIGTERM was ignored
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.core, c);
  h.core.reset();
}

}  // namespace
}  // namespace tun
