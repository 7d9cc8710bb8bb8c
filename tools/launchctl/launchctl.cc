// launchctl: a stand-in for the macOS launchd control tool, for tests and the
// demo on Linux. It keeps just enough of launchd's job table to install and
// remove a system daemon:
//
//   launchctl enable system/LABEL         accepted, nothing to do (exit 0)
//   launchctl bootstrap system PLIST      load the job: start ProgramArguments
//   launchctl bootout system/LABEL        stop the job's process, unload it
//   launchctl kickstart [-k] system/LABEL (re)start the job's process
//
// A started program runs detached (double fork, new session) with the
// environment of this process, working directory "/", stdin and stdout on
// /dev/null and stderr appended to the plist's StandardErrorPath (created
// 0644; /dev/null when absent). Loaded jobs are recorded in
// /var/run/tun-launchctl-standin/<LABEL>.job as "pid start-time plist"; the
// start time (from /proc) guards against signalling a reused pid. KeepAlive is
// not honoured: a daemon that dies stays dead until kickstart.
//
// Exit statuses and messages (stderr), as launchctl reports them:
//   bootstrap of a loaded job or a broken plist: 5, "Bootstrap failed: 5: Input/output error"
//   bootout of a job that is not loaded:         3, "Boot-out failed: 3: No such process"
//   kickstart of an unknown job:                 113, "Could not find service ..."
//   bad usage:                                   64
// Knobs for tests (environment):
//   TUN_LAUNCHCTL_FAIL_BOOTSTRAP=N  the first N bootstrap runs fail with 5 (count
//                                   kept in the state directory)
//   TUN_LAUNCHCTL_FAIL_KICKSTART=1  kickstart fails with 1
//   TUN_LAUNCHCTL_NO_LAUNCH=1       bootstrap and kickstart load the job but start
//                                   no process (a daemon that never comes up)
//   TUN_STANDIN_LOG=FILE            append "launchctl" and each argument,
//                                   tab-separated, one line per run

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../standin_log.h"
#include "base/unique_fd.h"

extern char** environ;

using tun::UniqueFd;

namespace {

const std::string kStateDir = "/var/run/tun-launchctl-standin";
const std::string kDaemonsDir = "/Library/LaunchDaemons";

void say(const std::string& s) {
  std::string l = s + "\n";
  (void)!write(2, l.data(), l.size());
}

std::optional<std::string> readFile(const std::string& path, size_t limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

bool writeFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
  fd.reset();
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// ---- the property list (only what launchd needs from it here) ----

std::string xmlText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static const std::pair<std::string_view, char> ents[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (auto& [e, c] : ents) {
        if (s.substr(i, e.size()) == e) {
          out.push_back(c);
          i += e.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The <string> element that follows position pos, or nullopt; pos moves past it.
std::optional<std::string> nextString(std::string_view doc, size_t& pos, size_t limit) {
  size_t a = doc.find("<string>", pos);
  if (a == std::string_view::npos || a >= limit) return std::nullopt;
  size_t b = doc.find("</string>", a);
  if (b == std::string_view::npos) return std::nullopt;
  pos = b + 9;
  return xmlText(doc.substr(a + 8, b - a - 8));
}

struct Job {
  std::string label;
  std::vector<std::string> args;
  std::string stderrPath;
};

std::optional<Job> parsePlist(const std::string& path) {
  auto doc = readFile(path, 16 << 20);
  if (!doc) return std::nullopt;
  std::string_view d(*doc);
  Job j;
  size_t k = d.find("<key>Label</key>");
  if (k == std::string_view::npos) return std::nullopt;
  size_t pos = k;
  size_t nextKey = d.find("<key>", k + 5);
  auto label = nextString(d, pos, nextKey == std::string_view::npos ? d.size() : nextKey);
  if (!label || label->empty() || label->find('/') != std::string::npos) return std::nullopt;
  j.label = *label;
  k = d.find("<key>ProgramArguments</key>");
  if (k == std::string_view::npos) return std::nullopt;
  size_t end = d.find("</array>", k);
  if (end == std::string_view::npos) return std::nullopt;
  pos = k;
  while (auto s = nextString(d, pos, end)) j.args.push_back(*s);
  if (j.args.empty() || j.args[0].empty() || j.args[0][0] != '/') return std::nullopt;
  k = d.find("<key>StandardErrorPath</key>");
  if (k != std::string_view::npos) {
    pos = k;
    nextKey = d.find("<key>", k + 5);
    if (auto s = nextString(d, pos, nextKey == std::string_view::npos ? d.size() : nextKey)) j.stderrPath = *s;
  }
  return j;
}

// ---- processes ----

// Field 22 of /proc/PID/stat, or nullopt when the process is gone or a zombie
// (the stand-in's daemons are orphans; whoever adopts them may never reap them).
std::optional<unsigned long long> startTime(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  size_t rp = stat->rfind(')');
  if (rp == std::string::npos || rp + 2 >= stat->size()) return std::nullopt;
  char state = (*stat)[rp + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  // After ") S " come fields 4.. ; start time is field 22.
  std::string_view rest = std::string_view(*stat).substr(rp + 2);
  int field = 3;
  size_t i = 0;
  while (field < 22 && i < rest.size()) {
    size_t sp = rest.find(' ', i);
    if (sp == std::string_view::npos) return std::nullopt;
    i = sp + 1;
    ++field;
  }
  return strtoull(std::string(rest.substr(i)).c_str(), nullptr, 10);
}

struct Record {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string plist;
};

std::string recordPath(const std::string& label) { return kStateDir + "/" + label + ".job"; }

std::optional<Record> loadRecord(const std::string& label) {
  auto t = readFile(recordPath(label), 65536);
  if (!t) return std::nullopt;
  Record r;
  long long pid = 0;
  char plist[4097] = {0};
  if (sscanf(t->c_str(), "%lld %llu %4096[^\n]", &pid, &r.start, plist) != 3) return std::nullopt;
  r.pid = static_cast<pid_t>(pid);
  r.plist = plist;
  return r;
}

bool saveRecord(const std::string& label, const Record& r) {
  return writeFile(recordPath(label), std::to_string(r.pid) + " " + std::to_string(r.start) + " " + r.plist + "\n");
}

bool alive(const Record& r) { return r.pid > 0 && startTime(r.pid) == r.start; }

// SIGTERM, up to 5 s to die, then SIGKILL. Only ever signals the very process
// that was recorded (pid and start time both match).
bool stop(const Record& r) {
  if (!alive(r)) return false;
  kill(r.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive(r)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(r.pid, SIGKILL);
      for (int i = 0; i < 100 && alive(r); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool envSet(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != 0 && std::string(v) != "0";
}

// Starts the job detached; returns its record (pid 0 when nothing started).
Record launch(const Job& job, const std::string& plist) {
  Record rec;
  rec.plist = plist;
  if (envSet("TUN_LAUNCHCTL_NO_LAUNCH")) return rec;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return rec;
  UniqueFd rd(p[0]), wr(p[1]);
  std::vector<char*> argv;
  for (auto& a : job.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* errPath = job.stderrPath.empty() ? "/dev/null" : job.stderrPath.c_str();
  pid_t first = fork();
  if (first < 0) return rec;
  if (first == 0) {
    setsid();
    pid_t second = fork();
    if (second != 0) {
      int64_t v = second;
      (void)!write(wr.get(), &v, sizeof v);
      _exit(second < 0 ? 1 : 0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (chdir("/") != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = open(errPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Everything else (the caller's pipes included) must not reach the daemon.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv.data(), environ);
    int e = errno;
    std::string msg = "launchctl stand-in: cannot start " + job.args[0] + ": " + strerror(e) + "\n";
    (void)!write(2, msg.data(), msg.size());
    (void)!write(wr.get(), &e, sizeof e);
    _exit(127);
  }
  wr.reset();
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int64_t pid = 0;
  if (read(rd.get(), &pid, sizeof pid) != sizeof pid || pid <= 0) return rec;
  rec.pid = static_cast<pid_t>(pid);
  rec.start = startTime(rec.pid).value_or(0);
  int e = 0;
  ssize_t n;
  while ((n = read(rd.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == sizeof e) rec.pid = 0;  // exec failed: loaded, but nothing runs
  return rec;
}

std::optional<std::string> labelOf(const std::string& target) {
  if (target.rfind("system/", 0) != 0 || target.size() == 7) return std::nullopt;
  std::string l = target.substr(7);
  if (l.find('/') != std::string::npos || l == "." || l == "..") return std::nullopt;
  return l;
}

int usage() {
  say("Usage: launchctl enable|bootout|kickstart [-k] system/LABEL | bootstrap system PLIST");
  return 64;
}

int bootstrapFailed() {
  say("Bootstrap failed: 5: Input/output error");
  return 5;
}

// Counts bootstrap runs against TUN_LAUNCHCTL_FAIL_BOOTSTRAP; true: fail this one.
bool injectBootstrapFailure() {
  const char* v = getenv("TUN_LAUNCHCTL_FAIL_BOOTSTRAP");
  if (v == nullptr || *v == 0) return false;
  long want = strtol(v, nullptr, 10);
  std::string path = kStateDir + "/bootstrap-failures";
  long done = 0;
  if (auto t = readFile(path, 64)) done = strtol(t->c_str(), nullptr, 10);
  if (done >= want) return false;
  writeFile(path, std::to_string(done + 1) + "\n");
  return true;
}

int bootstrap(const std::string& plist) {
  if (injectBootstrapFailure()) return bootstrapFailed();
  auto job = parsePlist(plist);
  if (!job) return bootstrapFailed();
  if (loadRecord(job->label)) return bootstrapFailed();
  Record r = launch(*job, plist);
  if (!saveRecord(job->label, r)) {
    say("launchctl stand-in: cannot record job: " + std::string(strerror(errno)));
    return 5;
  }
  return 0;
}

int bootout(const std::string& label) {
  auto r = loadRecord(label);
  if (!r) {
    say("Boot-out failed: 3: No such process");
    return 3;
  }
  stop(*r);
  unlink(recordPath(label).c_str());
  return 0;
}

int kickstart(const std::string& label, bool killFirst) {
  if (envSet("TUN_LAUNCHCTL_FAIL_KICKSTART")) {
    say("Could not kickstart service \"" + label + "\": 1: Operation not permitted");
    return 1;
  }
  auto r = loadRecord(label);
  std::string plist = r ? r->plist : kDaemonsDir + "/" + label + ".plist";
  if (r && alive(*r)) {
    if (!killFirst) return 0;
    stop(*r);
  }
  auto job = parsePlist(plist);
  if (!job) {
    say("Could not find service \"" + label + "\" in domain for system");
    return 113;
  }
  Record fresh = launch(*job, plist);
  if (!saveRecord(label, fresh)) {
    say("launchctl stand-in: cannot record job: " + std::string(strerror(errno)));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standin::logInvocation("launchctl", argc, argv);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  if (mkdir(kStateDir.c_str(), 0755) != 0 && errno != EEXIST) {
    say("launchctl stand-in: " + kStateDir + ": " + strerror(errno));
    return 1;
  }
  // One run at a time: the job table is read, changed and written as a whole.
  UniqueFd lock(open((kStateDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || flock(lock.get(), LOCK_EX) != 0) {
    say("launchctl stand-in: cannot lock " + kStateDir);
    return 1;
  }
  const std::string& verb = a[0];
  if (verb == "enable" && a.size() == 2 && labelOf(a[1])) return 0;
  if (verb == "bootstrap" && a.size() == 3 && a[1] == "system") return bootstrap(a[2]);
  if (verb == "bootout" && a.size() == 2) {
    if (auto l = labelOf(a[1])) return bootout(*l);
  }
  if (verb == "kickstart" && (a.size() == 2 || (a.size() == 3 && a[1] == "-k"))) {
    if (auto l = labelOf(a.back())) return kickstart(*l, a.size() == 3);
  }
  return usage();
}
