// Runtime directory benchmarks (run as root, no arguments; temporary data under
// /tmp is removed at the end):
//  1. provider discovery on generated 64 MiB configurations, against a bare
//     libyaml event scan of the same bytes: time ratio and extra peak RSS;
//  2. mirroring a home directory with 5,000 entries, cold and warm;
//  3. peak RSS of a preparation with a 256 MiB cache and 256 MiB data files,
//     and of the write-back of a changed 256 MiB cache.
// Every memory figure comes from a child process of its own (VmHWM before and
// after the step), so earlier steps do not hide it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/layout.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "mirror/providers.h"
#include "runtime/files.h"
#include "runtime/mirror.h"
#include "runtime/runtime.h"

namespace {

constexpr uid_t kUser = 1001;
constexpr gid_t kGroup = 1001;
constexpr size_t kConfigTarget = size_t{64} << 20;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long vmHwmKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void die(const std::string& what) {
  std::fprintf(stderr, "bench_runtime: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Runs fn in a child; fn returns a line of results, which is handed back.
std::string inChild(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(p[0]);
    std::string r = fn();
    if (write(p[1], r.data(), r.size()) < 0) _exit(1);
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "bench_runtime: child failed\n");
    std::exit(1);
  }
  return out;
}

// One allocation of exactly the file's size, so that the peak before a step is
// the configuration's own bytes and nothing more.
std::string readWhole(const std::string& path) {
  tun::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) die("open " + path);
  std::string s(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < s.size()) {
    ssize_t n = read(fd.get(), s.data() + got, s.size() - got);
    if (n <= 0) die("read " + path);
    got += static_cast<size_t>(n);
  }
  return s;
}

void writeWhole(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) die("write " + path);
}

// A configuration as real ones look: anchors and merge keys for provider
// settings, thousands of providers, long proxy and rule lists.
std::string realisticConfig() {
  std::string s;
  s.reserve(kConfigTarget);
  s += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
  s += "x-rule: &rule {type: http, behavior: domain, interval: 86400, format: yaml}\n";
  s += "x-proxy: &proxy\n  type: http\n  interval: 3600\n  health-check: {enable: true, url: 'http://cp.example.com', "
       "interval: 300}\n";
  s += "rule-providers:\n";
  char buf[512];
  for (int i = 0; i < 20000; ++i) {
    std::snprintf(buf, sizeof buf,
                  "  rp%05d:\n    <<: *rule\n    url: https://rules.example.com/sets/rp%05d.yaml\n"
                  "    path: ./ruleset%d/rp%05d.yaml\n",
                  i, i, i % 50, i);
    s += buf;
  }
  s += "proxy-providers:\n";
  for (int i = 0; i < 5000; ++i) {
    std::snprintf(buf, sizeof buf,
                  "  pp%05d:\n    <<: *proxy\n    url: \"https://sub.example.com/api/v1/client/%05d?flag=meta\"\n"
                  "    path: ./proxy_providers/pp%05d.yaml\n",
                  i, i, i);
    s += buf;
  }
  s += "proxies:\n";
  for (int i = 0; i < 60000; ++i) {
    std::snprintf(buf, sizeof buf,
                  "  - {name: \"node-%06d\", type: ss, server: s%06d.example.net, port: 443, cipher: aes-128-gcm, "
                  "password: \"p%06d\", udp: true}\n",
                  i, i, i);
    s += buf;
  }
  s += "rules:\n";
  for (int i = 0; s.size() < kConfigTarget - 200; ++i) {
    std::snprintf(buf, sizeof buf, "  - DOMAIN-SUFFIX,host%07d.example.org,PROXY\n", i);
    s += buf;
  }
  return s;
}

// The worst case for the decoder: 64 MiB of nothing but providers.
std::string providersOnlyConfig() {
  std::string s;
  s.reserve(kConfigTarget);
  s += "x: &base {type: file, behavior: classical}\nrule-providers:\n";
  char buf[256];
  for (int i = 0; s.size() < kConfigTarget - 200; ++i) {
    std::snprintf(buf, sizeof buf, "  provider-%07d:\n    <<: *base\n    path: ./set%d/p%07d.yaml\n", i, i % 1000, i);
    s += buf;
  }
  return s;
}

size_t bareScan(const std::string& cfg) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(cfg.data()), cfg.size());
  size_t events = 0;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&p, &e)) break;
    bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    ++events;
    if (end) break;
  }
  yaml_parser_delete(&p);
  return events;
}

void benchDecode(const std::string& dir, const char* name, const std::string& cfg) {
  const std::string path = dir + "/" + name + ".yaml";
  writeWhole(path, cfg);
  // One run per child, scan and decode alternating, three of each: the best
  // time and the largest extra peak of each kind.
  auto measure = [&](bool decode) {
    return inChild([&] {
      std::string c = readWhole(path);
      long before = vmHwmKb();
      auto t0 = Clock::now();
      size_t result = decode ? tun::mirror::Dirs(c).size() : bareScan(c);
      double ms = msSince(t0);
      long after = vmHwmKb();
      char out[128];
      std::snprintf(out, sizeof out, "%.1f %ld %zu", ms, after - before, result);
      return std::string(out);
    });
  };
  double scanMs = 1e18, decMs = 1e18;
  long scanKb = 0, decKb = 0;
  size_t events = 0, dirs = 0;
  for (int run = 0; run < 3; ++run) {
    for (bool decode : {false, true}) {
      double ms;
      long kb;
      size_t n;
      std::sscanf(measure(decode).c_str(), "%lf %ld %zu", &ms, &kb, &n);
      (decode ? decMs : scanMs) = std::min(decode ? decMs : scanMs, ms);
      (decode ? decKb : scanKb) = std::max(decode ? decKb : scanKb, kb);
      (decode ? dirs : events) = n;
    }
  }
  std::printf("decode %-15s %5.1f MiB, %zu events: bare scan %.0f ms (+%ld KiB peak), Dirs %.0f ms (+%ld KiB peak),"
              " ratio %.2fx, %zu dirs\n",
              name, cfg.size() / 1048576.0, events, scanMs, scanKb, decMs, decKb, decMs / scanMs, dirs);
}

void mkdirOwned(const std::string& p) {
  if (mkdir(p.c_str(), 0755) != 0 || chown(p.c_str(), kUser, kGroup) != 0) die("mkdir " + p);
}
void fileOwned(const std::string& p, off_t size, const std::string& data = "") {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + p);
  if (!data.empty() && write(fd, data.data(), data.size()) < 0) die("write " + p);
  if (size > 0 && ftruncate(fd, size) != 0) die("ftruncate " + p);
  if (fchown(fd, kUser, kGroup) != 0) die("fchown " + p);
  close(fd);
}

void benchMirror(const std::string& dir) {
  const std::string home = dir + "/mhome";
  mkdirOwned(home);
  mkdirOwned(home + "/rules");
  const std::string payload(200, 'r');
  for (int d = 0; d < 50; ++d) {  // 50 directories of 99 files: 5,000 entries
    std::string sub = home + "/rules/set" + std::to_string(d);
    mkdirOwned(sub);
    for (int f = 0; f < 99; ++f) fileOwned(sub + "/f" + std::to_string(f) + ".yaml", 0, payload);
  }
  const std::string out = dir + "/mout";
  if (!tun::mkdirRoot(out, 0700).ok()) die("mkdirRoot");
  auto hd = tun::openUserDir(home, kUser);
  if (!hd.ok()) die("openUserDir");
  for (const char* pass : {"cold", "warm", "warm"}) {
    tun::MirrorBudget b;
    auto t0 = Clock::now();
    tun::mirrorDir(hd->fd.get(), "rules", kUser, out + "/rules", 0, b);
    double ms = msSince(t0);
    std::printf("mirror 5,000 entries (%s): %.1f ms, %.2f us/entry, %lld bytes copied, %lld entries\n", pass, ms,
                ms * 1000.0 / static_cast<double>(b.count), static_cast<long long>(b.size),
                static_cast<long long>(b.count));
  }
}

void benchPreparePeak(const std::string& dir) {
  const std::string home = dir + "/phome";
  mkdirOwned(home);
  const off_t big = off_t{256} << 20;
  fileOwned(home + "/config.yaml", 0, "rule-providers: {a: {path: ./providers/a.yaml}}\n");
  fileOwned(home + "/cache.db", big);
  for (const char* n : {"geoip.metadb", "geosite.dat", "Country.mmdb"}) fileOwned(home + "/" + n, big);
  tun::Layout layout = tun::Layout::under(dir + "/state");
  std::string r = inChild([&] {
    long before = vmHwmKb();
    auto t0 = Clock::now();
    auto info = tun::prepareRuntime(layout, kUser, home, home + "/config.yaml");
    double ms = msSince(t0);
    if (!info.ok()) {
      std::fprintf(stderr, "prepare: %s\n", info.error().text.c_str());
      _exit(1);
    }
    long afterPrepare = vmHwmKb();
    // The core changed its cache: the write-back hashes it, then streams it home.
    int fd = open((info->dir + "/cache.db").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, "x", 1, 12345) != 1) _exit(1);
    close(fd);
    auto t1 = Clock::now();
    tun::Status s = tun::writeBackCache(*info);
    double wbMs = msSince(t1);
    if (!s.ok()) _exit(1);
    long afterWb = vmHwmKb();
    char out[160];
    std::snprintf(out, sizeof out, "%.0f %ld %.0f %ld", ms, afterPrepare - before, wbMs, afterWb - before);
    return std::string(out);
  });
  double ms, wbMs;
  long kb, wbKb;
  std::sscanf(r.c_str(), "%lf %ld %lf %ld", &ms, &kb, &wbMs, &wbKb);
  std::printf("prepare with a 256 MiB cache and 3 x 256 MiB data files: %.0f ms, +%ld KiB peak RSS\n", ms, kb);
  std::printf("write-back of a changed 256 MiB cache: %.0f ms, +%ld KiB peak RSS (prepare included)\n", wbMs, wbKb);
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_runtime: run as root (files are given to uid %u)\n", kUser);
    return 1;
  }
  char tmpl[] = "/tmp/bench_runtime.XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  tun::log::setFd(devnull);

  benchDecode(dir, "realistic", realisticConfig());
  benchDecode(dir, "providers-only", providersOnlyConfig());
  benchMirror(dir);
  benchPreparePeak(dir);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
