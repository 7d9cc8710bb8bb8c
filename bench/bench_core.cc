// Benchmarks of core management, run as root on a temporary layout:
//  (a) start latency, warm (second start, everything up to date) and cold
//      (first start after the Helper was created), with a 40 MiB core, a
//      20 MiB cache, 60 MiB of data files and 300 rule files, as a ratio to
//      the unavoidable work done by standard tools in the same run (openssl
//      dgst -sha256 over the core, the staged copy and the cache, one durable
//      copy of the cache with cp + sync; cold adds a durable copy of the core);
//  (b) log relay: lines per second from a core writing 10 million 60-byte
//      lines to a session client that reads as fast as it can;
//  (c) peak RSS of the daemon side during a start with a 512 MiB core, a
//      256 MiB cache and a 64 MiB configuration (in a fresh process).
// Usage: bench_core [start|relay|rss]... (no argument: all three)
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/core.h"
#include "platform/run_tool.h"
#include "service/server.h"

using namespace tun;
using Clock = std::chrono::steady_clock;

namespace {

const uint32_t kUid = 1001;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void die(const std::string& what) {
  fprintf(stderr, "bench_core: %s\n", what.c_str());
  exit(1);
}

// Writes size bytes of pseudo-random data (appending when append is set).
void fillFile(const std::string& path, int64_t size, uint32_t seed, bool append = false, uid_t owner = 0) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) die("open " + path);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  while (size > 0) {
    for (auto& w : buf) w = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(size, 1 << 20));
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("write " + path);
    size -= static_cast<int64_t>(n);
  }
  if (fchown(fd, owner, owner) != 0) die("chown");
  close(fd);
}

void writeText(const std::string& path, const std::string& s, uid_t owner) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path);
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) die("write " + path);
    off += static_cast<size_t>(n);
  }
  if (fchown(fd, owner, owner) != 0) die("chown");
  close(fd);
}

std::string binDir() { return TUN_BIN_DIR; }

// A core of `size` bytes: the sample core with padding after it (a program
// with trailing bytes still runs).
void makeCore(const std::string& path, int64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(binDir() + "/sample-core", path, std::filesystem::copy_options::overwrite_existing);
  int64_t have = static_cast<int64_t>(std::filesystem::file_size(path));
  if (size > have) fillFile(path, size - have, 99, true);
  chmod(path.c_str(), 0755);
}

struct Env {
  std::string root, home, core;
  Layout layout;
  explicit Env(const std::string& tag) {
    char tmpl[] = "/var/tmp/bench_core.XXXXXX";
    if (!mkdtemp(tmpl)) die("mkdtemp");
    root = tmpl;
    chmod(root.c_str(), 0755);
    layout = Layout::under(root);
    layout.procRoot = root + "/noprocs";
    mkdir(layout.procRoot.c_str(), 0755);
    home = root + "/home-" + tag;
    mkdir(home.c_str(), 0755);
    if (chown(home.c_str(), kUid, kUid) != 0) die("chown");
    core = root + "/TaVerin.app/Contents/Resources/bin/TaVerin-Core";
  }
  ~Env() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  Request request() const {
    Request r;
    r.Cmd = "start";
    r.Core = core;
    r.Home = home;
    r.Config = home + "/config.yaml";
    return r;
  }
  PeerInfo peer() const {
    PeerInfo p;
    p.uid = kUid;
    p.pid = 1;
    return p;
  }
};

// Starts the core, returns the time startCore took, and waits for its end.
double timedStart(Helper& h, const Env& env) {
  auto t0 = Clock::now();
  auto c = startCore(h, env.peer(), env.request());
  double took = secondsSince(t0);
  if (!c) die("start: " + c.error().text);
  std::vector<Message> batch;
  while ((*c)->events.popAll(batch)) {
  }
  (*c)->done.wait();
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double runTools(const std::vector<std::vector<std::string>>& cmds) {
  auto t0 = Clock::now();
  for (auto& c : cmds) {
    std::vector<std::string> args(c.begin() + 1, c.end());
    auto r = runTool(c[0], args);
    if (!r.ok()) die(c[0] + ": " + toolErrorText(r));
  }
  return secondsSince(t0);
}

void benchStart() {
  Env env("start");
  makeCore(env.core, 40 << 20);
  fillFile(env.home + "/cache.db", 20 << 20, 1, false, kUid);
  const char* data[] = {"geoip.metadb", "geosite.dat", "Country.mmdb"};
  for (int i = 0; i < 3; ++i) fillFile(env.home + "/" + data[i], 20 << 20, 10 + i, false, kUid);
  std::string rules = env.home + "/rules";
  mkdir(rules.c_str(), 0755);
  if (chown(rules.c_str(), kUid, kUid) != 0) die("chown");
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int k = 0; k < 100; ++k) text += "  - DOMAIN-SUFFIX,host" + std::to_string(i * 100 + k) + ".example.com\n";
    writeText(rules + "/r" + std::to_string(i) + ".yaml", "payload:\n" + text, kUid);
  }
  writeText(env.home + "/config.yaml", "mixed-port: 7890\nsample-core-exit: 0\n", kUid);

  const int rounds = 7;
  std::vector<double> cold, warm, base, baseCold;
  {
    // The very first start on an empty state root, for reference.
    Helper h(env.layout);
    double first = timedStart(h, env);
    printf("start: first ever (empty state root) %.1f ms\n", first * 1e3);
  }
  const std::string staged = env.layout.coresDir + "/TaVerin-Core";
  const std::string copy = env.root + "/cache.copy";
  const std::string coreCopy = env.root + "/core.copy";
  for (int i = 0; i < rounds; ++i) {
    Helper h(env.layout);
    cold.push_back(timedStart(h, env));
    warm.push_back(timedStart(h, env));
    unlink(copy.c_str());
    unlink(coreCopy.c_str());
    double b = runTools({{"/usr/bin/openssl", "dgst", "-sha256", env.core, staged, env.home + "/cache.db"},
                         {"/bin/cp", env.home + "/cache.db", copy},
                         {"/bin/sync", copy}});
    base.push_back(b);
    double bc = runTools({{"/bin/cp", env.core, coreCopy}, {"/bin/sync", coreCopy}});
    baseCold.push_back(b + bc);
  }
  double w = median(warm), c = median(cold), b = median(base), bc = median(baseCold);
  printf("start: warm %.1f ms, tools %.1f ms, ratio %.2fx (goal <= 1.3x)\n", w * 1e3, b * 1e3, w / b);
  printf("start: cold %.1f ms, tools + durable core copy %.1f ms, ratio %.2fx (against the warm tools: %.2fx)\n",
         c * 1e3, bc * 1e3, c / bc, c / b);
}

void benchRelay() {
  Env env("relay");
  makeCore(env.core, 0);
  const long lines = 10000000;
  writeText(env.home + "/config.yaml", "sample-core-burst: " + std::to_string(lines) + " 60\nsample-core-exit: 0\n",
            kUid);
  Helper h(env.layout);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
  Request req = env.request();
  PeerInfo peer = env.peer();
  std::thread session([&] {
    LineReader reader(sv[1]);
    startSession(h, sv[1], reader, peer, req);
    close(sv[1]);
  });
  std::vector<char> buf(1 << 20);
  long long records = 0;
  Clock::time_point t0{};
  bool started = false;
  std::string tail;
  for (;;) {
    ssize_t n = read(sv[0], buf.data(), buf.size());
    if (n <= 0) break;
    if (!started) {
      started = true;
      t0 = Clock::now();
    }
    for (const char* p = buf.data(); (p = static_cast<const char*>(memchr(p, '\n', buf.data() + n - p))); ++p) {
      ++records;
    }
    tail.assign(buf.data() + std::max<ssize_t>(0, n - 200), buf.data() + n);
  }
  double secs = secondsSince(t0);
  session.join();
  close(sv[0]);
  long long logs = records - 2;  // the ok and exit records
  printf("relay: %lld of %ld lines delivered in %.2f s: %.2f M lines/s (goal >= 4 M/s), %.1f%% dropped\n", logs, lines,
         secs, logs / secs / 1e6, 100.0 * (lines - logs) / lines);
  if (tail.find("\"event\":\"exit\"") == std::string::npos) die("relay: no exit record at the end");
}

// The process's peak resident size in MiB.
double hwmMiB() {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) die("status");
  char line[256];
  double kib = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atof(line + 6);
  }
  fclose(f);
  return kib / 1024.0;
}

void rssChild() {
  Env env("rss");
  makeCore(env.core, 512LL << 20);
  fillFile(env.home + "/cache.db", 256LL << 20, 2, false, kUid);
  // The configuration is written in pieces: it must not count in this
  // process's peak.
  int64_t configSize = 0;
  {
    int fd = open((env.home + "/config.yaml").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open config");
    std::string head = "sample-core-exit: 0\nrules:\n";
    std::string rule = "  - DOMAIN-SUFFIX,host0000000.example.com,DIRECT\n";
    std::string chunk;
    for (int i = 0; i < 20000; ++i) chunk += rule;
    if (write(fd, head.data(), head.size()) < 0) die("write config");
    configSize = static_cast<int64_t>(head.size());
    while (configSize + static_cast<int64_t>(chunk.size()) <= (64LL << 20)) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) die("write config");
      configSize += static_cast<int64_t>(chunk.size());
    }
    if (fchown(fd, kUid, kUid) != 0) die("chown");
    close(fd);
  }
  // Peak resident size from here on (VmHWM, reset through clear_refs).
  {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "5", 1) != 1) die("clear_refs");
    close(fd);
  }
  double before = hwmMiB();
  {
    Helper h(env.layout);
    auto t0 = Clock::now();
    timedStart(h, env);
    printf("rss: start and run with a 512 MiB core, 256 MiB cache, 64 MiB config took %.1f s\n", secondsSince(t0));
  }
  double peak = hwmMiB();
  double cfg = configSize / 1048576.0;
  printf("rss: peak %.1f MiB (%.1f MiB before the start); goal <= config %.1f MiB + 64 MiB = %.1f MiB: %s\n", peak,
         before, cfg, cfg + 64, peak <= cfg + 64 ? "met" : "NOT met");
}

// Runs the RSS measurement in a fresh process, so that nothing the other
// benchmarks touched counts.
void benchRss(const char* self) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "rss-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("rss child failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) die("run as root");
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::setFd(devnull);  // the helper's log lines are not part of the output
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> what(argv + 1, argv + argc);
  if (what.size() == 1 && what[0] == "rss-child") {
    rssChild();
    return 0;
  }
  if (what.empty()) what = {"start", "relay", "rss"};
  for (auto& w : what) {
    if (w == "start") benchStart();
    else if (w == "relay") benchRelay();
    else if (w == "rss") benchRss("/proc/self/exe");
    else die("unknown benchmark " + w);
  }
  return 0;
}
