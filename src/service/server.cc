#include "service/server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "core/sweep.h"
#include "platform/self.h"
#include "platform/fd.h"

namespace tun {

namespace {

constexpr int64_t kFirstRequestMs = 30000;

void reply(int fd, Message m) { (void)writeMsg(fd, m); }

Message errorMsg(std::string text) {
  Message m;
  m.Error = std::move(text);
  return m;
}

}  // namespace

void handle(Helper& h, int fd) {
  auto peer = peerOf(fd);
  if (!peer) {
    reply(fd, errorMsg("cannot identify client"));
    return;
  }
  if (auto st = authorize(h, *peer); !st) {
    log::line("rejected client pid=" + std::to_string(peer->pid) + " uid=" + std::to_string(peer->uid) +
              " exe=" + quote(peer->exe) + ": " + st.error().text);
    reply(fd, errorMsg("unauthorized: " + st.error().text));
    return;
  }
  LineReader reader(fd);
  reader.setDeadline(monotonicMs() + kFirstRequestMs);
  ReadResult rr = readRequest(reader);
  if (rr.outcome == ReadOutcome::EndOfInput) return;
  if (rr.outcome != ReadOutcome::Request) {
    reply(fd, errorMsg(rr.error));
    return;
  }
  const Request& req = rr.request;
  Message m;
  if (req.Cmd == "stop") {
    stopFor(h, peer->uid);
    m.OK = true;
  } else if (req.Cmd == "start") {
    startSession(h, fd, reader, *peer, req);
    return;
  } else if (req.Cmd == "status") {
    CoreStatus s = statusFor(h, peer->uid);
    m.OK = true;
    m.Running = s.running;
    m.PID = s.pid;
  } else if (req.Cmd == "cleanup") {
    CoreStatus s = status(h);
    m.OK = true;
    m.Killed = static_cast<int64_t>(killStrayRoot(h.layout, s.running ? s.pid : 0).size());
  } else if (req.Cmd == "version") {
    m.OK = true;
    m.Version = kVersion;
  } else {
    m = errorMsg("unknown command");
  }
  reply(fd, m);
}

Server::~Server() {
  closeListener();
  {
    // Wake every connection task: reads and writes fail, sessions stop their core.
    std::lock_guard lock(connMu_);
    for (int fd : openConns_) ::shutdown(fd, SHUT_RDWR);
  }
  conns_.wait();
  int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Status Server::listen() {
  const std::string& path = h_.layout.socketPath;
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) return fail("listen unix " + path + ": path too long");
  ::unlink(path.c_str());
  UniqueFd fd(unixStreamSocket());
  if (!fd) return fail(withPrefix("listen unix " + path + ": ", sysError(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(withPrefix("listen unix " + path + ": bind: ", sysError(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(withPrefix("listen unix " + path + ": listen: ", sysError(e)));
  }
  if (::chmod(path.c_str(), 0666) != 0) {
    Error e = pathError("chmod", path, errno);
    ::unlink(path.c_str());  // closing the listener removes its socket file
    return fail(e);
  }
  listenFd_ = fd.release();
  return {};
}

void Server::closeListener() {
  if (closing_.exchange(true)) return;
  // The socket file goes first: once accept() wakes, the accept loop may end
  // the process at once.
  ::unlink(h_.layout.socketPath.c_str());
  int fd = listenFd_.load();
  // shutdown wakes a blocked accept(); the accept loop closes the descriptor.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Server::acceptLoop() {
  for (;;) {
    int lfd = listenFd_.load();
    if (lfd < 0 || closing_.load()) break;
    int c = acceptCloexec(lfd);
    if (c < 0) {
      if (closing_.load()) break;
      if (errno == EINTR) continue;
      log::line("accept: " + errnoText(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    {
      std::lock_guard lock(connMu_);
      openConns_.insert(c);
    }
    bool started = conns_.spawn([this, c] {
      handle(h_, c);
      std::lock_guard lock(connMu_);
      openConns_.erase(c);
      ::close(c);
    });
    if (!started) {
      std::lock_guard lock(connMu_);
      openConns_.erase(c);
      ::close(c);
    }
  }
}

Status serve(const std::vector<uint32_t>& uids) {
  if (::geteuid() != 0) return fail("serve must run as root");
  // The service state lives for the whole process and is never destroyed:
  // connection and core tasks may still run when the process ends.
  auto* h = new Helper(Layout::defaults());
  h->allowed.insert(0);
  h->allowed.insert(uids.begin(), uids.end());
  if (auto exe = executablePath()) h->team = signingTeamID(h->layout.codesign, *exe);
  if (h->team.empty()) {
    log::line("warning: helper has no signing Team ID (unsigned build): client and core signature checks are disabled");
  }
  killStrayRoot(h->layout, 0);
  auto* server = new Server(*h);
  if (auto st = server->listen(); !st) return st;

  // From here SIGINT and SIGTERM are taken by the shutdown task only: block
  // them before any thread starts so every later thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-write must never end the daemon: writes then
  // fail with EPIPE. Launched processes start with default dispositions.
  signal(SIGPIPE, SIG_IGN);
  std::thread([h, server, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // A second signal stays pending in the blocked set: nobody takes it.
    // The lock is kept until the process ends, so a start queued behind the
    // stop cannot launch a core that nobody would stop.
    h->mu.lock();
    if (h->core) stopLocked(*h, *h->core);
    server->closeListener();
    ::unlink(h->layout.socketPath.c_str());
    _exit(0);
  }).detach();

  log::line(std::string(kProgramName) + " " + kVersion + " listening on " + h->layout.socketPath +
            " (team=" + quote(h->team) + ", uids=" + formatList(uids) + ")");
  server->acceptLoop();
  return {};
}

}  // namespace tun
