// Start sessions: validation of the start request's paths, the launch, and
// the stream of the core's events to the client while a second task reads
// the client's further requests (stop, end of input) from the same reader.
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "core/core.h"
#include "service/server.h"
#include "service/session.h"

namespace tun {
namespace {

constexpr size_t kFlushBytes = 128 << 10;  // one write per this much of encoded records

bool allowedCoreName(const std::string& name) { return name == "TaVerin-Core" || name == "TaVerin-Core-compatible"; }

void drain(EventQueue& q) {
  std::vector<Message> batch;
  while (q.popAll(batch)) {
  }
}

// The session's reader task. It only reads; `closing` is set by the session
// once the queue is drained, right before it shuts the read side down, so the
// end of input that follows is the connection being closed under the reader.
void readRequests(Helper& h, LineReader& reader, const PeerInfo& peer, const std::shared_ptr<CoreProc>& c,
                  const std::atomic<bool>& closing) {
  for (;;) {
    ReadResult r = readRequest(reader);
    if (r.outcome == ReadOutcome::Request) {
      if (r.request.Cmd == "stop") stopIf(h, c);
      continue;
    }
    std::string why;
    if (r.outcome == ReadOutcome::EndOfInput) {
      if (closing.load()) why = "use of closed network connection";
    } else if (r.outcome == ReadOutcome::ReadError) {
      why = r.error;
    }
    if (!why.empty()) log::line("session of pid=" + std::to_string(peer.pid) + " closed: " + why);
    if (r.outcome == ReadOutcome::BadRequest) continue;
    break;
  }
  stopIf(h, c);
}

// Sends every waiting record, encoded into as few writes as possible (whole
// records only), until the queue is closed and drained. After a failed write
// the core is stopped and the rest is received and discarded.
void forward(Helper& h, int fd, const std::shared_ptr<CoreProc>& c) {
  std::vector<Message> batch;
  std::string out;
  bool writing = true;
  while (c->events.popAll(batch)) {
    if (!writing) continue;
    out.clear();
    for (size_t i = 0; i < batch.size() && writing; ++i) {
      appendMessageLine(out, batch[i]);
      if (out.size() >= kFlushBytes || i + 1 == batch.size()) {
        writing = writeAll(fd, out).ok();
        out.clear();
      }
    }
    if (!writing) stopIf(h, c);
  }
}

}  // namespace

Status regularFileOwnedBy(const std::string& path, int64_t owner) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (owner < 0) return {};
  if (static_cast<int64_t>(st.st_uid) != owner) return fail("unexpected owner");
  return {};
}

Status dirOwnedBy(const std::string& path, uint32_t uid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  if (st.st_uid != uid) return fail("unexpected owner");
  return {};
}

Status validateStart(const Helper& h, const PeerInfo& peer, const Request& req) {
  for (const std::string* p : {&req.Core, &req.Home, &req.Config}) {
    if (p->empty() || (*p)[0] != '/') return fail("paths must be absolute");
  }
  const std::string core = cleanPath(req.Core);
  const std::string home = cleanPath(req.Home);
  const std::string config = cleanPath(req.Config);

  if (!allowedCoreName(baseName(core))) return fail("unexpected core binary name");
  if (!h.team.empty()) {
    if (peer.bundle.empty() ||
        dirName(core) != joinPath(joinPath(joinPath(peer.bundle, "Contents"), "Resources"), "bin")) {
      return fail("core must be inside the requesting app bundle");
    }
  }
  if (auto s = regularFileOwnedBy(core, -1); !s) return fail(withPrefix("core: ", s.error()));
  if (auto s = dirOwnedBy(home, peer.uid); !s) return fail(withPrefix("home: ", s.error()));
  if (dirName(config) != home) return fail("config must be inside home");
  if (auto s = regularFileOwnedBy(config, peer.uid); !s) return fail(withPrefix("config: ", s.error()));
  return {};
}

void startSession(Helper& h, int fd, LineReader& reader, const PeerInfo& peer, const Request& req) {
  if (auto v = validateStart(h, peer, req); !v) {
    log::line("start rejected for pid=" + std::to_string(peer.pid) + ": " + v.error().text);
    Message m;
    m.Error = v.error().text;
    (void)writeMsg(fd, m);
    return;
  }
  auto started = startCore(h, peer, req);
  if (!started) {
    Message m;
    m.Error = "failed to start core: " + started.error().text;
    (void)writeMsg(fd, m);
    return;
  }
  std::shared_ptr<CoreProc> c = std::move(*started);

  Message ok;
  ok.OK = true;
  ok.PID = c->pid;
  if (!writeMsg(fd, ok)) {
    stopIf(h, c);
    // The queue must still be received to its end; a task of its own does it.
    if (!h.tasks.spawn([c] { drain(c->events); })) drain(c->events);
    return;
  }

  reader.clearDeadline();
  std::atomic<bool> closing{false};
  std::thread readerTask;
  try {
    readerTask = std::thread([&] { readRequests(h, reader, peer, c, closing); });
  } catch (const std::system_error&) {
    // Nobody could watch the connection: the core is stopped at once and its
    // exit still reported.
    stopIf(h, c);
  }

  forward(h, fd, c);

  // Wake the reader (it must not outlive the connection or this frame).
  closing.store(true);
  ::shutdown(fd, SHUT_RD);
  if (readerTask.joinable()) readerTask.join();
}

}  // namespace tun
