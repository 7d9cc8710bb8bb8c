// sample-core: a stand-in for the network core that honours the helper's core
// contract (arguments "-d DIR -f -", the whole configuration on standard
// input, output lines on both streams, SIGTERM ends it) and that tests steer
// through top-level lines of its configuration:
//
//   sample-core-<directive>: <value>
//
// These are ordinary YAML keys the helper ignores. Directives run in the
// order they appear; with none at all the core prints a greeting on stdout,
// waits for SIGTERM and exits 0. Directives:
//   stdout: TEXT / stderr: TEXT    print one line on that stream
//   raw: TEXT                      print TEXT with \r and \n escapes decoded, no LF added
//   report: WHAT                   argv | env | cwd | ids | pgid | signals | fds | config | all
//   burst: N [LEN]                 N numbered lines of LEN bytes (default 40) on stdout
//   long: BYTES [stdout|stderr]    one line of BYTES 'x' characters
//   on-term: exit | ignore | log | default
//                                  SIGTERM then exits 0, is ignored, is logged
//                                  as "got SIGTERM pid=N" and otherwise ignored,
//                                  or has its default action (kills the core)
//   child: MS                      fork a child that keeps the output open for
//                                  MS ms ("child pid=N" first, "child done" last)
//   sleep: MS                      sleep
//   wait: any                      wait until a signal ends the process or
//                                  SIGTERM (with on-term exit) ends the wait
//   exit: CODE                     exit with CODE
//   kill: SIG                      kill itself with signal number SIG
//   cache: write TEXT | append TEXT | remove
//                                  operate on DIR/cache.db
// Without a wait, exit or kill directive the core exits 0 after the last one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"

extern char** environ;

namespace {

std::string gDir;
std::string gConfig;
std::vector<std::string> gArgv;
volatile sig_atomic_t gTerm = 0;

void writeAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void say(int fd, const std::string& line) {
  std::string s = line + "\n";
  writeAllFd(fd, s.data(), s.size());
}

void out(const std::string& line) { say(1, line); }

void onTermExit(int) { gTerm = 1; }
void onTermLog(int) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, "got SIGTERM pid=%d\n", static_cast<int>(getpid()));
  if (n > 0) writeAllFd(1, buf, static_cast<size_t>(n));
}

std::string disposition(int sig) {
  struct sigaction sa;
  if (sigaction(sig, nullptr, &sa) != 0) return "unknown";
  if (sa.sa_handler == SIG_DFL) return "default";
  if (sa.sa_handler == SIG_IGN) return "ignore";
  return "handler";
}

void report(const std::string& what) {
  bool all = what == "all";
  if (all || what == "argv") {
    out("report argc=" + std::to_string(gArgv.size()));
    for (size_t i = 0; i < gArgv.size(); ++i) out("report argv[" + std::to_string(i) + "]=" + gArgv[i]);
  }
  if (all || what == "env") {
    size_t n = 0;
    for (char** e = environ; *e; ++e, ++n) out("report env[" + std::to_string(n) + "]=" + *e);
    out("report envc=" + std::to_string(n));
  }
  if (all || what == "cwd") {
    char buf[4096];
    out(std::string("report cwd=") + (getcwd(buf, sizeof buf) ? buf : "?"));
  }
  if (all || what == "ids") {
    out("report uid=" + std::to_string(getuid()) + " gid=" + std::to_string(getgid()) + " euid=" +
        std::to_string(geteuid()) + " egid=" + std::to_string(getegid()));
  }
  if (all || what == "pgid") {
    out("report pid=" + std::to_string(getpid()) + " pgid=" + std::to_string(getpgrp()));
  }
  if (all || what == "signals") {
    sigset_t cur;
    sigemptyset(&cur);
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    std::string list;
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&cur, s) != 1) continue;
      if (!list.empty()) list.push_back(' ');
      list += std::to_string(s);
    }
    out("report sigmask=[" + list + "]");
    out("report sigterm=" + disposition(SIGTERM) + " sigint=" + disposition(SIGINT));
  }
  if (all || what == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (d) {
      int self = dirfd(d);
      std::vector<std::string> lines;
      while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd == self) continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        lines.push_back("report fd " + std::to_string(fd) + "=" + target);
      }
      closedir(d);
      for (auto& l : lines) out(l);
    }
  }
  if (all || what == "config") {
    out("report config-bytes=" + std::to_string(gConfig.size()) +
        " config-sha256=" + tun::hexDigest(tun::sha256(gConfig)));
  }
}

// Lines "line NNNNNNNNNN xxx..." of len bytes plus LF, written in 1 MiB pieces.
void burst(long n, long len) {
  if (len < 16) len = 16;
  std::string line = "line 0000000000 " + std::string(static_cast<size_t>(len - 16), 'x') + "\n";
  std::string buf;
  buf.reserve((1 << 20) + line.size());
  for (long i = 0; i < n; ++i) {
    long v = i;
    for (int d = 14; d >= 5; --d) {
      line[static_cast<size_t>(d)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    buf += line;
    if (buf.size() >= (1 << 20)) {
      writeAllFd(1, buf.data(), buf.size());
      buf.clear();
    }
  }
  writeAllFd(1, buf.data(), buf.size());
}

std::string decodeEscapes(std::string_view v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      s.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
    } else {
      s.push_back(v[i]);
    }
  }
  return s;
}

void sleepMs(long ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void cacheOp(const std::string& v) {
  std::string path = gDir + "/cache.db";
  size_t sp = v.find(' ');
  std::string op = v.substr(0, sp);
  std::string text = sp == std::string::npos ? "" : v.substr(sp + 1);
  if (op == "remove") {
    unlink(path.c_str());
    return;
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (op == "append" ? O_APPEND : O_TRUNC);
  int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) {
    say(2, "cache: " + std::string(strerror(errno)));
    return;
  }
  writeAllFd(fd, text.data(), text.size());
  close(fd);
}

// Waits for a signal; returns when SIGTERM arrived under "on-term: exit".
void waitSignal() {
  while (!gTerm) pause();
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  // A value may be quoted as a YAML string.
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) gArgv.emplace_back(argv[i]);
  if (argc != 5 || std::string(argv[1]) != "-d" || std::string(argv[3]) != "-f" || std::string(argv[4]) != "-") {
    say(2, "usage: sample-core -d DIR -f -");
    return 2;
  }
  gDir = argv[2];

  char buf[65536];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    gConfig.append(buf, static_cast<size_t>(n));
  }

  std::vector<std::pair<std::string, std::string>> script;
  const std::string prefix = "sample-core-";
  size_t pos = 0;
  while (pos < gConfig.size()) {
    size_t nl = gConfig.find('\n', pos);
    if (nl == std::string::npos) nl = gConfig.size();
    std::string_view line(gConfig.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.substr(0, prefix.size()) != prefix) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    script.emplace_back(std::string(line.substr(prefix.size(), colon - prefix.size())),
                        trim(line.substr(colon + 1)));
  }

  if (script.empty()) {
    signal(SIGTERM, onTermExit);
    out("sample core ready pid=" + std::to_string(getpid()));
    waitSignal();
    return 0;
  }

  for (auto& [key, value] : script) {
    if (key == "stdout") {
      out(value);
    } else if (key == "stderr") {
      say(2, value);
    } else if (key == "raw") {
      std::string s = decodeEscapes(value);
      writeAllFd(1, s.data(), s.size());
    } else if (key == "report") {
      report(value);
    } else if (key == "burst") {
      long n = 0, len = 40;
      sscanf(value.c_str(), "%ld %ld", &n, &len);
      burst(n, len);
    } else if (key == "long") {
      long bytes = atol(value.c_str());
      int fd = value.find("stderr") != std::string::npos ? 2 : 1;
      std::string s(static_cast<size_t>(bytes), 'x');
      s.push_back('\n');
      writeAllFd(fd, s.data(), s.size());
    } else if (key == "on-term") {
      if (value == "exit") signal(SIGTERM, onTermExit);
      if (value == "ignore") signal(SIGTERM, SIG_IGN);
      if (value == "log") signal(SIGTERM, onTermLog);
      if (value == "default") signal(SIGTERM, SIG_DFL);
    } else if (key == "child") {
      long ms = atol(value.c_str());
      pid_t pid = fork();
      if (pid == 0) {
        out("child pid=" + std::to_string(getpid()));
        sleepMs(ms);
        out("child done");
        _exit(0);
      }
    } else if (key == "sleep") {
      sleepMs(atol(value.c_str()));
    } else if (key == "wait") {
      waitSignal();
      return 0;
    } else if (key == "exit") {
      return atoi(value.c_str());
    } else if (key == "kill") {
      int sig = atoi(value.c_str());
      signal(sig, SIG_DFL);
      raise(sig);
      sleepMs(1000);
      return 99;
    } else if (key == "cache") {
      cacheOp(value);
    } else {
      say(2, "sample-core: unknown directive " + key);
    }
  }
  return 0;
}
