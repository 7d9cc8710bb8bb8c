// Start sessions over a socket pair: validation texts, the ok record before
// any event, stop and ignored requests on the session, end of input, a client
// that does not read, failed writes, and arbitrary client bytes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>

#include "base/path.h"
#include "root/core_fixture.h"
#include "service/server.h"

namespace tun {
namespace {

using coretest::CoreEnv;
using Clock = std::chrono::steady_clock;

// One session: the helper's end runs startSession on a thread (the caller of
// a real session closes the connection afterwards, so does this), the other
// end is the client.
class Session {
 public:
  // The constructor makes a UNIX stream socket pair. It keeps sv[0] as the client end and hands
  // sv[1] to a thread that runs startSession and then closes it. With closeClientFirst, the client
  // end is closed before the thread starts, so the session writes into a connection that nobody
  // reads.
  Session(Helper& h, const PeerInfo& peer, const Request& req, bool closeClientFirst = false) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_.reset(sv[0]);
    if (closeClientFirst) client_.reset();
    // The lambda captures this, so the Session must outlive the thread, which the destructor
    // ensures by joining. peer and req are captured by value, so the caller's objects may go away
    // while the session runs.
    t_ = std::thread([&h, fd = sv[1], peer, req, this] {
      LineReader reader(fd);
      startSession(h, fd, reader, peer, req);
      ::close(fd);
      // returned_ is atomic because the session thread sets it and returned() reads it on the test
      // thread.
      returned_ = true;
    });
  }
  // Joining here stops the thread from touching destroyed members through this. A std::thread
  // destroyed while still joinable would call std::terminate.
  ~Session() { join(); }
  void join() {
    // The joinable check lets tests call join() explicitly and the destructor call it again
    // without error.
    if (t_.joinable()) t_.join();
  }
  bool returned() const { return returned_; }
  int fd() const { return client_.get(); }
  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The
      // loop resends what remains after a partial write, and ASSERT_GT leaves the function on
      // failure.
      ssize_t n = ::send(client_.get(), s.data() + off, s.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Closing the client end makes the session's reads see end of stream and its later writes fail.
  void closeClient() { client_.reset(); }
  // The next record line, or nullopt at end of stream or after ms.
  std::optional<std::string> next(int ms = 20000) {
    // A line already buffered is returned first. Otherwise the method polls for the remaining
    // time, reads up to 64 KiB and appends it, repeating until a newline arrives. The '\n' is
    // stripped, and a partial line left at the deadline stays in buf_ for the next call.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // The remaining time is recomputed every round so that several partial reads share one
      // deadline. For example, with ms=500 and a read after 300 ms, the next poll waits at most
      // 200 ms.
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{client_.get(), POLLIN, 0};
      // A poll timeout or error returns nullopt without setting eof_. This lets tests tell silence
      // (next(500) is nullopt while eof() stays false) apart from end of stream.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = read(client_.get(), b, sizeof b);
      // A read of 0 is the peer's close; a negative result, such as a reset connection, is treated
      // the same way.
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Reads records until the end of stream; returns them.
  std::vector<Message> rest() {
    // Lines are drained until next gives nullopt. Each line is decoded, and a line that fails
    // decodeMessage is reported and dropped. The final check requires that draining stopped at end
    // of stream and not at the 20 s timeout.
    std::vector<Message> v;
    while (auto l = next()) {
      auto m = decodeMessage(*l);
      EXPECT_TRUE(m.ok()) << *l;
      if (m.ok()) v.push_back(*m);
    }
    EXPECT_TRUE(eof_) << "no end of stream";
    return v;
  }
  bool eof() const { return eof_; }

 private:
  // client_ owns the client end, and reset() closes it.
  UniqueFd client_;
  std::thread t_;
  std::atomic<bool> returned_{false};
  std::string buf_;
  bool eof_ = false;
};

// Builds the exact first line of a successful session; for example, pid 42 gives
// {"ok":true,"pid":42}.
std::string okRecord(int64_t pid) { return "{\"ok\":true,\"pid\":" + std::to_string(pid) + "}"; }

TEST(SessionTest, ValidationTexts) {
  CoreEnv env;
  const std::string home = env.home(1001);
  const std::string other = env.home(1002);
  const std::string bin = env.bundle() + "/Contents/Resources/bin";
  // These copies of the core lie outside the bundle and in a subdirectory of its bin directory,
  // for the bundle-containment cases.
  const std::string elsewhere = coretest::copyCore(env.root() + "/elsewhere/TaVerin-Core");
  const std::string sub = coretest::copyCore(bin + "/sub/TaVerin-Core");
  const std::string linkCore = env.root() + "/links/TaVerin-Core";
  std::filesystem::create_directories(env.root() + "/links");
  // This symlink to the real core is rejected as not a regular file, which shows the core is
  // checked with lstat and not followed.
  ASSERT_EQ(0, symlink(env.corePath().c_str(), linkCore.c_str()));
  coretest::own(env.corePath(), 1002);  // the core's owner is not tested
  const std::string linkHome = env.root() + "/linkhome";
  ASSERT_EQ(0, symlink(home.c_str(), linkHome.c_str()));
  // base is valid for uid 1001, and each case overrides only core, home and config.
  Request base = env.request(1001, "x: 1\n");
  std::filesystem::create_directories(home + "/sub");
  // This config belongs to 1001 yet is rejected as not inside home, so config must sit directly in
  // home rather than below it. root.yaml keeps its default owner to exercise the owner check
  // separately.
  test::writeFile(home + "/sub/config.yaml", "x: 1\n");
  coretest::own(home + "/sub/config.yaml", 1001);
  test::writeFile(home + "/root.yaml", "x: 1\n");

  PeerInfo noBundle = env.peer(1001);
  // With a team set, a peer without a bundle is rejected. With no team, a core elsewhere is
  // accepted, so bundle containment applies only when a team is set.
  noBundle.bundle.clear();
  struct Case {
    std::string team;
    PeerInfo peer;
    std::string core, home, config;
    std::string want;  // "" = valid
  } cases[] = {
      {"", env.peer(1001), base.Core, base.Home, base.Config, ""},
      {"", env.peer(1001), base.Core, "relative/home", base.Config, "paths must be absolute"},
      {"", env.peer(1001), base.Core, base.Home, "", "paths must be absolute"},
      {"", env.peer(1001), "", base.Home, base.Config, "paths must be absolute"},
      {"", env.peer(1001), bin + "/taverin-core", base.Home, base.Config, "unexpected core binary name"},
      {"X1", env.peer(1001), "/nowhere/TaVerin-CORE", "rel", base.Config, "paths must be absolute"},
      {"X1", env.peer(1001), "/nowhere/TaVerin-CORE", base.Home, base.Config, "unexpected core binary name"},
      {"X1", env.peer(1001), bin + "/../bin/TaVerin-Core", base.Home, base.Config, ""},
      {"X1", env.peer(1001), sub, base.Home, base.Config, "core must be inside the requesting app bundle"},
      {"X1", env.peer(1001), elsewhere, base.Home, base.Config, "core must be inside the requesting app bundle"},
      {"X1", noBundle, base.Core, base.Home, base.Config, "core must be inside the requesting app bundle"},
      {"", noBundle, elsewhere, base.Home, base.Config, ""},
      {"", env.peer(1001), linkCore, base.Home, base.Config, "core: not a regular file"},
      {"", env.peer(1001), env.root() + "/none/TaVerin-Core", base.Home, base.Config,
       "core: lstat " + env.root() + "/none/TaVerin-Core: no such file or directory"},
      {"", env.peer(1001), base.Core, linkHome, linkHome + "/config.yaml", "home: not a directory"},
      {"", env.peer(1001), base.Core, other, other + "/config.yaml", "home: unexpected owner"},
      {"", env.peer(1001), base.Core, base.Home + "/", base.Home + "//./config.yaml", ""},
      {"", env.peer(1001), base.Core, base.Home, home + "/sub/config.yaml", "config must be inside home"},
      {"", env.peer(1001), base.Core, base.Home, home + "/root.yaml", "config: unexpected owner"},
      {"", env.peer(1001), base.Core, base.Home, home + "/sub", "config: not a regular file"},
  };
  // All cases share one helper, so team is reassigned before each validateStart. An expected text
  // of "" means the start must validate.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.core + " | " + tc.home + " | " + tc.config + " | team " + tc.team);
    env.h->team = tc.team;
    Request r = base;
    r.Core = tc.core;
    r.Home = tc.home;
    r.Config = tc.config;
    auto st = validateStart(*env.h, tc.peer, r);
    // Error texts are compared verbatim, including the path and errno wording in the lstat case.
    EXPECT_EQ(st.ok() ? "" : st.error().text, tc.want);
  }

  // Through a session: logged, answered with the bare text, nothing started.
  env.h->team.clear();
  test::LogCapture log;
  Request bad = base;
  // The name "Core" fails the binary-name check.
  bad.Core = bin + "/Core";
  // Peer pid 777 is the value expected in the rejection log line.
  Session s(*env.h, env.peer(1001, 777), bad);
  EXPECT_EQ(s.next(), "{\"error\":\"unexpected core binary name\"}");
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_TRUE(s.eof());
  s.join();
  EXPECT_TRUE(log.contains("start rejected for pid=777: unexpected core binary name"));
  // The missing state root shows that rejection happens before anything is created on disk.
  EXPECT_FALSE(test::exists(env.layout().stateRoot));
}

TEST(SessionTest, StopAndIgnoredRequests) {
  CoreEnv env;
  Request req = env.request(1001, "");
  Session s(*env.h, env.peer(1001), req);
  // The first line must be the ok record carrying the pid of the core now in the slot, ahead of
  // any core event.
  auto first = s.next();
  ASSERT_TRUE(first);
  auto core = env.slot();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(*first, okRecord(core->pid));
  // The core's first stdout line is relayed as a log event.
  EXPECT_EQ(s.next(), "{\"event\":\"log\",\"stream\":\"stdout\",\"line\":\"sample core ready pid=" +
                          std::to_string(core->pid) + "\"}");

  // Other commands, a second start, malformed lines: no reply, core untouched.
  s.send("{\"cmd\":\"status\"}\n{\"cmd\":\"version\"}\nnot json\n{\"cmd\":1}\n\n");
  // A second start, sent with a CRLF ending, is ignored as well.
  s.send("{\"cmd\":\"start\",\"core\":\"" + req.Core + "\",\"home\":\"" + req.Home + "\",\"config\":\"" +
         req.Config + "\"}\r\n");
  // Half a second of silence counts as no reply; the same core must still be running in the same
  // slot.
  EXPECT_EQ(s.next(500), std::nullopt);
  EXPECT_FALSE(core->exited());
  EXPECT_EQ(env.slot(), core);

  s.send("{\"cmd\":\"stop\"}\n");
  // After stop comes exactly one record, exit code 0, and then end of stream.
  auto rest = s.rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(encodeMessage(rest[0]), "{\"event\":\"exit\",\"code\":0}");
  s.join();
  EXPECT_TRUE(core->exited());
}

TEST(SessionTest, EndOfInputStopsTheCore) {
  CoreEnv env;
  {
    // Half-close: the core is stopped, the client still gets the exit record,
    // and nothing is logged about the session.
    test::LogCapture log;
    Session s(*env.h, env.peer(1001, 31), env.request(1001, ""));
    ASSERT_TRUE(s.next());
    ASSERT_TRUE(s.next());  // the greeting: the core runs
    // SHUT_WR delivers end of input to the session while the client can still read the exit
    // record.
    shutdown(s.fd(), SHUT_WR);
    auto rest = s.rest();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].Event, "exit");
    s.join();
    EXPECT_FALSE(log.contains("session of pid=31"));
  }
  {
    // Full close: the core is stopped all the same.
    Session s(*env.h, env.peer(1001), env.request(1001, ""));
    ASSERT_TRUE(s.next());
    auto core = env.slot();
    ASSERT_NE(core, nullptr);
    // After a full close the exit record cannot be read, so the test waits up to 6 s on core->done
    // instead.
    s.closeClient();
    EXPECT_TRUE(core->done.waitFor(6000));
    s.join();
  }
  {
    // An over-long line ends reading and stops the core, without a log line.
    test::LogCapture log;
    Session s(*env.h, env.peer(1001, 32), env.request(1001, ""));
    ASSERT_TRUE(s.next());
    // This sends 70000 bytes with no newline. rest may still hold the greeting log line, so only
    // the last record is checked.
    s.send(std::string(70000, 'x'));
    auto rest = s.rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().Event, "exit");
    s.join();
    EXPECT_FALSE(log.contains("session of pid=32"));
  }
}

TEST(SessionTest, CoreExitingByItselfEndsTheSession) {
  CoreEnv env;
  test::LogCapture log;
  // The config makes the sample core print "bye" on stdout and exit with code 3.
  Session s(*env.h, env.peer(1001, 55), env.request(1001, "sample-core-stdout: bye\nsample-core-exit: 3\n"));
  auto first = s.next();
  ASSERT_TRUE(first);
  // rfind(..., 0) == 0 is a prefix test, since the pid is not known yet.
  EXPECT_EQ(first->rfind("{\"ok\":true,\"pid\":", 0), 0u);
  auto rest = s.rest();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].Line, "bye");
  EXPECT_EQ(encodeMessage(rest[1]), "{\"event\":\"exit\",\"code\":3}");
  s.join();
  // The reader's failure on the connection closed under it is logged.
  EXPECT_TRUE(log.contains("session of pid=55 closed: "));
}

TEST(SessionTest, StalledClientConcurrency) {
  CoreEnv env;
  // The core writes a burst of output and exits 0, while the test reads nothing until the core is
  // done.
  Session s(*env.h, env.peer(1001), env.request(1001, "sample-core-burst: 5000 1000\nsample-core-exit: 0\n"));
  std::shared_ptr<CoreProc> core;
  // This polls the slot for up to about 10 s because the core starts asynchronously to the test.
  for (int i = 0; i < 1000 && !core; ++i) {
    core = env.slot();
    if (!core) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(core, nullptr);
  // The client does not read: the core is never held up, the queue fills up
  // to its capacity and no further.
  ASSERT_TRUE(core->done.waitFor(20000));
  // With no reader, the event queue holds 2048 events when the core ends.
  EXPECT_EQ(core->events.size(), 2048u);

  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, okRecord(core->pid));
  auto rest = s.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(encodeMessage(rest.back()), "{\"event\":\"exit\",\"code\":0}");
  size_t logs = rest.size() - 1;
  // At least the 2048 queued lines arrive and fewer than 5000, so part of the burst is never
  // relayed.
  EXPECT_GE(logs, 2048u);
  EXPECT_LT(logs, 5000u);
  // What arrives keeps its order.
  std::string prev;
  for (size_t i = 0; i < logs; ++i) {
    EXPECT_EQ(rest[i].Event, "log");
    // Each line must compare greater than the previous one. prev starts empty, so the first line
    // always passes.
    EXPECT_GT(rest[i].Line, prev);
    prev = rest[i].Line;
  }
  s.join();
}

TEST(SessionTest, FailedOkWriteStillStopsAndDrains) {
  CoreEnv env;
  Session s(*env.h, env.peer(1001), env.request(1001, ""), /*closeClientFirst=*/true);
  // join returns once startSession has finished after its failed write.
  s.join();
  // The core was stopped and its queue received to the end by a task.
  for (int i = 0; i < 1000 && env.slot(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(env.slot(), nullptr);
  // Waiting for the helper's tasks lets the draining task finish before env is destroyed.
  env.h->tasks.wait();
}

TEST(SessionTest, AnyClientBytesThenStop) {
  CoreEnv env;
  Session s(*env.h, env.peer(1001), env.request(1001, ""));
  ASSERT_TRUE(s.next());
  ASSERT_TRUE(s.next());
  // The fixed seed 7 keeps the junk the same on every run.
  std::mt19937 rng(7);
  std::string junk;
  for (int i = 0; i < 300; ++i) {
    size_t len = rng() % 3000;
    for (size_t k = 0; k < len; ++k) {
      char c = static_cast<char>(rng() % 256);
      // Newlines are replaced by spaces, so each of the 300 chunks is one line of 0 to 2999 random
      // bytes.
      junk.push_back(c == '\n' ? ' ' : c);
    }
    junk.push_back('\n');
  }
  junk += "{\"cmd\":\"stop\",\"core\":\"/etc/passwd\",\"home\":1}\n";  // a bad request: no stop
  s.send(junk);
  // No reply within 500 ms, and the core is not stopped.
  EXPECT_EQ(s.next(500), std::nullopt);
  // The key spelled CMD is taken as cmd and the extra core field is ignored, so this line stops
  // the core.
  s.send("{\"CMD\":\"stop\",\"core\":\"/etc/passwd\"}\n");
  auto rest = s.rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Event, "exit");
}

TEST(SessionTest, OtherUsersCoreIsNeverTouched) {
  CoreEnv env;
  Session a(*env.h, env.peer(1001), env.request(1001, ""));
  ASSERT_TRUE(a.next());
  auto core = env.slot();
  ASSERT_NE(core, nullptr);

  Session b(*env.h, env.peer(1002), env.request(1002, ""));
  // The second user's start is refused with an error record and the session closes, without
  // touching the first user's core.
  EXPECT_EQ(b.next(), "{\"error\":\"failed to start core: TUN 正被这台 Mac 上的另一个账户使用\"}");
  EXPECT_EQ(b.next(), std::nullopt);
  b.join();
  // The first user's core keeps running and still holds the slot.
  EXPECT_FALSE(core->exited());
  EXPECT_EQ(env.slot(), core);

  a.send("{\"cmd\":\"stop\"}\n");
  auto rest = a.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Event, "exit");
}

}  // namespace
}  // namespace tun
