// The service state (`Helper`), the single core slot with its stop sequence,
// core launch and supervision, and core staging.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/layout.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/tasks.h"
#include "core/event_queue.h"
#include "service/auth.h"
#include "service/protocol.h"

namespace tun {

// One launched core. Shared by the slot, the session that started it and the
// core's own tasks; lives until the last of them lets go.
struct CoreProc {
  pid_t pid = 0;  // also its process-group id
  uint32_t uid = 0;
  DoneSignal done;  // raised once by the exit watcher, after reap and write-back
  EventQueue events{2048};
  bool exited() const { return done.raised(); }
  // The process handle: reaping and signalling share reapMu so that no signal
  // is ever sent to a pid (or group) once it has been reaped.
  std::mutex reapMu;
  bool reaped = false;  // guarded by reapMu
};

// Concurrent map pid -> executable path that passed the client signature check.
class VerifiedCache {
 public:
  bool matches(int64_t pid, const std::string& exe) const;
  void store(int64_t pid, const std::string& exe);

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::string> m_;  // guarded by mu_
};

// The service state, one per daemon process (tests make their own).
struct Helper {
  explicit Helper(Layout l) : layout(std::move(l)) {}
  ~Helper();  // waits for every core task (needed only by tests; the daemon never destroys it)
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  const Layout layout;
  std::set<uint32_t> allowed;  // written before the socket exists, read-only after
  std::string team;            // likewise
  std::mutex mu;               // guards core and coreSums
  std::shared_ptr<CoreProc> core;            // guarded by mu
  std::map<std::string, Digest> coreSums;    // guarded by mu
  VerifiedCache verified;                    // own synchronisation
  TaskGroup tasks;                           // the core tasks (writer, pumps, watcher)
};

struct CoreStatus {
  bool running = false;
  int64_t pid = 0;
};

// Slot operations; each takes h.mu for its whole duration.
CoreStatus status(Helper& h);
CoreStatus statusFor(Helper& h, uint32_t uid);
void stopFor(Helper& h, uint32_t uid);
void stopCore(Helper& h);
void stopIf(Helper& h, const std::shared_ptr<CoreProc>& c);
// The termination sequence; the caller holds h.mu.
void stopLocked(Helper& h, CoreProc& c);

// Launches the core for a validated start request (takes h.mu).
Result<std::shared_ptr<CoreProc>> startCore(Helper& h, const PeerInfo& peer, const Request& req);

// Stages the core (caller holds h.mu): returns the path of the verified copy.
Result<std::string> prepareCore(Helper& h, const std::string& cleanedPath);

}  // namespace tun
