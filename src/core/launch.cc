// Core launch and supervision: startCore under the helper's lock, then four
// tasks per core (configuration writer, two output pumps, exit watcher) that
// feed the core's event queue, report its exit, write the cache back and free
// the slot.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "core/core.h"
#include "core/sweep.h"
#include "runtime/runtime.h"
#include "platform/fd.h"

namespace tun {
namespace {

const char* const kOtherAccount = "TUN 正被这台 Mac 上的另一个账户使用";
constexpr size_t kLineStart = 65536;
constexpr size_t kLineMax = 1048576;

// The number of output pumps still running; the exit watcher waits for zero.
class PumpCount {
 public:
  explicit PumpCount(int n) : n_(n) {}
  void done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void waitZero() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;  // guarded by mu_
};

ssize_t readRetry(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Writes the configuration to the core's standard input and closes it. A core
// that exits or closes its input early makes the write fail; that is ignored.
// SIGPIPE is blocked in this thread and a pending one consumed, so a closed
// pipe can never end the daemon.
void writeConfig(UniqueFd fd, std::shared_ptr<const RuntimeInfo> info) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  const char* p = info->config.data();
  size_t left = info->config.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  fd.reset();
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    int sig = 0;
    sigwait(&pipeSet, &sig);
  }
}

// Log records of one stream, built in place in reusable records and handed to
// the queue in batches of at most the queue's capacity (more could never be
// taken at once).
class LineBatch {
 public:
  LineBatch(CoreProc& c, const char* stream) : c_(c), stream_(stream) {}
  void add(const char* p, size_t n) {
    if (used_ == batch_.size()) batch_.emplace_back();
    Message& m = batch_[used_++];
    m.Event.assign("log");
    m.Stream.assign(stream_);
    m.Line.assign(p, n);
    m.Code.reset();
    m.Signal.clear();
    if (used_ == c_.events.capacity()) flush();
  }
  // Puts the batch without waiting; what does not fit is dropped.
  void flush() {
    if (used_) c_.events.tryPushBatch(batch_, used_);
    used_ = 0;
  }

 private:
  CoreProc& c_;
  const char* stream_;
  std::vector<Message> batch_;
  size_t used_ = 0;
};

// One output stream: lines (LF, CR LF) of up to 1 MiB become log records, put
// without waiting (dropped when the queue is full). An over-long line ends
// line reading; the rest of the stream is then read and discarded, so the core
// never blocks on a full pipe.
void pumpOutput(std::shared_ptr<CoreProc> c, UniqueFd fd, const char* stream, std::shared_ptr<PumpCount> pumps) {
  std::unique_ptr<char[]> buf(new char[kLineMax]);
  size_t cap = kLineStart;  // the line buffer's current size; grows to kLineMax
  size_t start = 0, end = 0, scan = 0;  // unread bytes [start,end); no LF in [start,scan)
  LineBatch batch(*c, stream);
  for (;;) {
    if (end == cap) {
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        scan -= start;
        start = 0;
      } else if (cap < kLineMax) {
        cap = std::min(cap * 2, kLineMax);
      } else {
        break;  // a line that does not fit, with its LF, into 1 MiB
      }
    }
    ssize_t n = readRetry(fd.get(), buf.get() + end, cap - end);
    if (n <= 0) {
      // End of the stream (or a read error): a last line without LF counts
      // when it is not empty.
      if (end > start) {
        size_t len = end - start;
        if (buf[end - 1] == '\r') --len;
        batch.add(buf.get() + start, len);
        batch.flush();
      }
      break;
    }
    end += static_cast<size_t>(n);
    while (scan < end) {
      const char* lf = static_cast<const char*>(std::memchr(buf.get() + scan, '\n', end - scan));
      if (!lf) {
        scan = end;
        break;
      }
      size_t pos = static_cast<size_t>(lf - buf.get());
      size_t len = pos - start;
      if (len > 0 && buf[pos - 1] == '\r') --len;
      batch.add(buf.get() + start, len);
      start = scan = pos + 1;
    }
    if (start == end) start = end = scan = 0;
    batch.flush();
  }
  // Empty the stream to its end, whatever ended line reading.
  while (readRetry(fd.get(), buf.get(), kLineMax) > 0) {
  }
  fd.reset();
  pumps->done();
}

// Steps of the exit watcher up to the done signal: waits for both pumps,
// reaps the core, logs its end, writes the cache back and raises done.
// Returns the exit record.
Message reapAndReport(CoreProc& c, std::shared_ptr<const RuntimeInfo> info, PumpCount& pumps) {
  pumps.waitZero();

  // Wait for the zombie without reaping it, so that a concurrent stop never
  // signals a pid that is free for reuse; then reap under reapMu.
  std::string waitErr;
  int status = 0;
  bool haveStatus = false;
  for (;;) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (::waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    waitErr = "wait: " + errnoText(errno);
    break;
  }
  {
    std::lock_guard lock(c.reapMu);
    if (waitErr.empty()) {
      pid_t r;
      while ((r = ::waitpid(c.pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (r < 0) {
        waitErr = "wait: " + errnoText(errno);
      } else {
        haveStatus = true;
      }
    }
    c.reaped = true;
  }

  int64_t code = -1;
  std::string signal;
  if (haveStatus) {
    int low = status & 0x7f;
    if (low == 0) {
      code = (status >> 8) & 0xff;
    } else if (low != 0x7f) {
      signal = signalName(low);
    }
  }
  log::line("core exited pid=" + std::to_string(c.pid) + " code=" + std::to_string(code) + " signal=" + signal +
            " err=" + (waitErr.empty() ? std::string("<nil>") : waitErr));

  if (auto st = writeBackCache(*info); !st) log::line("write back cache.db: " + st.error().text);
  info.reset();

  c.done.raise();
  Message exitRec;
  exitRec.Event = "exit";
  exitRec.Code = code;
  exitRec.Signal = signal;
  return exitRec;
}

// The exit watcher. Its order is fixed: the cache is back before done, done
// before the exit record, every log record before the exit record, and the
// slot is freed last (only the watcher's last step takes mu).
void watchExit(Helper& h, std::shared_ptr<CoreProc> c, std::shared_ptr<const RuntimeInfo> info,
               std::shared_ptr<PumpCount> pumps) {
  c->events.push(reapAndReport(*c, std::move(info), *pumps));
  c->events.close();
  std::lock_guard lock(h.mu);
  if (h.core == c) h.core.reset();
}

// A pipe whose both ends are close-on-exec and above the standard streams, so
// that the dup2 actions onto 0, 1 and 2 can never overwrite one another.
Status makePipe(UniqueFd& rd, UniqueFd& wr) {
  int p[2];
  if (pipeCloexec(p) != 0) return fail(Error{"pipe: " + errnoText(errno), errno});
  rd.reset(p[0]);
  wr.reset(p[1]);
  for (UniqueFd* f : {&rd, &wr}) {
    if (f->get() > 2) continue;
    int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(Error{"pipe: " + errnoText(errno), errno});
    f->reset(moved);
  }
  return {};
}

struct Spawned {
  pid_t pid = -1;
  UniqueFd stdinW, stdoutR, stderrR;
};

// Starts the staged core as the leader of a new process group, in dir, with
// exactly its three pipes as standard streams, an empty signal mask and
// default dispositions (the daemon blocks SIGINT and SIGTERM in every thread).
Result<Spawned> spawnCore(const std::string& program, const std::string& dir) {
  UniqueFd inR, inW, outR, outW, errR, errW;
  if (auto s = makePipe(inR, inW); !s) return fail(s.error());
  if (auto s = makePipe(outR, outW); !s) return fail(s.error());
  if (auto s = makePipe(errR, errW); !s) return fail(s.error());

  const std::string envPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  const std::string envHome = "HOME=" + dir;
  const std::string envSock = "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX=" + joinPath(dir, "controller.sock");
  char* envp[] = {const_cast<char*>(envPath.c_str()), const_cast<char*>(envHome.c_str()),
                  const_cast<char*>(envSock.c_str()), nullptr};
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"), const_cast<char*>(dir.c_str()),
                  const_cast<char*>("-f"), const_cast<char*>("-"), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  posix_spawnattr_t attr;
  initSpawnAttr(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error{"fork/exec " + program + ": " + errnoText(rc), rc});
  Spawned s;
  s.pid = pid;
  s.stdinW = std::move(inW);
  s.stdoutR = std::move(outR);
  s.stderrR = std::move(errR);
  return s;  // the child's ends close here
}

}  // namespace

Result<std::shared_ptr<CoreProc>> startCore(Helper& h, const PeerInfo& peer, const Request& req) {
  std::lock_guard lock(h.mu);

  if (h.core && peer.uid != 0 && h.core->uid != peer.uid && !h.core->exited()) return fail(kOtherAccount);
  if (h.core) {
    stopLocked(h, *h.core);
    h.core.reset();
  }

  (void)killStrayRoot(h.layout, 0);

  auto rt = prepareRuntime(h.layout, peer.uid, cleanPath(req.Home), cleanPath(req.Config));
  if (!rt) return fail(rt.error());
  auto info = std::make_shared<const RuntimeInfo>(std::move(*rt));

  auto staged = prepareCore(h, cleanPath(req.Core));
  if (!staged) return fail(staged.error());

  auto sp = spawnCore(*staged, info->dir);
  if (!sp) return fail(sp.error());

  auto c = std::make_shared<CoreProc>();
  c->pid = sp->pid;
  c->uid = peer.uid;
  log::line("core started pid=" + std::to_string(c->pid) + " core=" + *staged + " (from " + req.Core +
            ") home=" + info->dir);

  // The tasks own their descriptors. When a thread cannot be created the
  // task's work degrades to closing its descriptor (the core sees a closed
  // pipe); the watcher has no such fallback and is run here instead, after
  // the group has been killed.
  auto inFd = std::make_shared<UniqueFd>(std::move(sp->stdinW));
  if (!h.tasks.spawn([inFd, info] { writeConfig(std::move(*inFd), info); })) inFd->reset();

  auto pumps = std::make_shared<PumpCount>(2);
  auto outFd = std::make_shared<UniqueFd>(std::move(sp->stdoutR));
  if (!h.tasks.spawn([c, outFd, pumps] { pumpOutput(c, std::move(*outFd), "stdout", pumps); })) {
    outFd->reset();
    pumps->done();
  }
  auto errFd = std::make_shared<UniqueFd>(std::move(sp->stderrR));
  if (!h.tasks.spawn([c, errFd, pumps] { pumpOutput(c, std::move(*errFd), "stderr", pumps); })) {
    errFd->reset();
    pumps->done();
  }

  if (!h.tasks.spawn([&h, c, info, pumps] { watchExit(h, c, info, pumps); })) {
    // Without a watcher the core cannot be supervised: it is killed and
    // reaped here (none of this takes mu), and the start fails.
    {
      std::lock_guard rl(c->reapMu);
      ::kill(-c->pid, SIGKILL);
    }
    (void)reapAndReport(*c, info, *pumps);
    c->events.close();
    return fail(Error{"cannot start the exit watcher", EAGAIN});
  }

  h.core = c;
  return c;
}

}  // namespace tun
