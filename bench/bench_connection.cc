// The connection path: round-trips per second of `status` from 8 concurrent
// clients, and the service's resident memory while it holds 2,000 idle
// connections. The service runs in a child process on a temporary layout
// (with an empty process list, so no sweep can touch this machine).
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/server.h"

namespace {

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long v;
      f >> v;
      return v;
    }
  }
  return -1;
}

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool statusRoundTrip(const std::string& path) {
  int fd = connectTo(path);
  if (fd < 0) return false;
  static const char req[] = "{\"cmd\":\"status\"}\n";
  bool ok = write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1);
  char buf[256];
  ssize_t n = ok ? read(fd, buf, sizeof buf) : -1;
  close(fd);
  return n == 12;  // {"ok":true}\n
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_connection: run as root\n");
    return 1;
  }
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  char tmpl[] = "/tmp/tunbench.XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/empty-proc");
  tun::Layout layout = tun::Layout::under(root);
  layout.procRoot = root + "/empty-proc";
  std::filesystem::create_directories(std::filesystem::path(layout.socketPath).parent_path());

  pid_t daemon = fork();
  if (daemon == 0) {
    auto* h = new tun::Helper(layout);
    h->allowed = {0};
    auto* s = new tun::Server(*h);
    if (!s->listen()) _exit(1);
    s->acceptLoop();
    _exit(0);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(layout.socketPath); ++i) usleep(10000);

  // 1. Round-trips per second from 8 concurrent clients.
  const int clients = 8;
  const auto duration = std::chrono::seconds(3);
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      while (std::chrono::steady_clock::now() - t0 < duration) {
        if (statusRoundTrip(layout.socketPath)) ++done; else ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("status round-trips, %d concurrent clients: %.0f /s (%ld ok, %ld failed in %.1f s)\n", clients,
              static_cast<double>(done) / secs, done.load(), failed.load(), secs);

  // 2. Resident memory with 2,000 idle connections (each waits for its first line).
  long before = rssKiB(daemon);
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connectTo(layout.socketPath);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  // Let every connection task reach its read.
  sleep(2);
  long with = rssKiB(daemon);
  std::printf("service RSS: %ld KiB idle, %ld KiB with %zu idle connections (%.1f KiB per connection)\n", before,
              with, idle.size(), static_cast<double>(with - before) / static_cast<double>(idle.size()));
  for (int fd : idle) close(fd);

  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(root);
  return failed.load() == 0 ? 0 : 1;
}
