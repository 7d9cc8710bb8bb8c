/*
 * Holds the verified-executable cache, the helper's teardown and the slot operations. Each slot
 * operation takes h.mu, and stopLocked escalates from SIGTERM to SIGKILL on the core's process
 * group, sending every signal under reapMu.
 */
#include <signal.h>

#include "base/log.h"
#include "core/core.h"

namespace tun {

bool VerifiedCache::matches(int64_t pid, const std::string& exe) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(pid);
  return it != m_.end() && it->second == exe;
}

void VerifiedCache::store(int64_t pid, const std::string& exe) {
  std::lock_guard lock(mu_);
  // A later store for the same pid replaces the earlier path.
  m_[pid] = exe;
}

Helper::~Helper() { tasks.wait(); }

namespace {

// Signals the core's process group only while the core is unreaped: a zombie
// leader keeps its pid (and so its group id) from being reused.
void signalGroup(CoreProc& c, int sig) {
  std::lock_guard lock(c.reapMu);
  if (!c.reaped) ::kill(-c.pid, sig);
}

}  // namespace

// Waits up to 5 s after SIGTERM, then 3 s after SIGKILL, for done. Holding h.mu does not stall the
// watcher, which raises done before it takes h.mu.
void stopLocked(Helper&, CoreProc& c) {
  if (c.done.raised()) return;
  signalGroup(c, SIGTERM);
  if (c.done.waitFor(5000)) return;
  signalGroup(c, SIGKILL);
  if (c.done.waitFor(3000)) return;
  log::line("core pid=" + std::to_string(c.pid) + " did not exit after SIGKILL");
}

CoreStatus status(Helper& h) {
  std::lock_guard lock(h.mu);
  if (!h.core) return {};
  return {true, h.core->pid};
}

CoreStatus statusFor(Helper& h, uint32_t uid) {
  std::lock_guard lock(h.mu);
  // Uid 0 sees any core; another uid sees only a core it started.
  if (!h.core || (uid != 0 && uid != h.core->uid)) return {};
  return {true, h.core->pid};
}

void stopFor(Helper& h, uint32_t uid) {
  std::lock_guard lock(h.mu);
  if (h.core && (uid == 0 || uid == h.core->uid)) stopLocked(h, *h.core);
}

void stopCore(Helper& h) {
  std::lock_guard lock(h.mu);
  if (h.core) stopLocked(h, *h.core);
}

void stopIf(Helper& h, const std::shared_ptr<CoreProc>& c) {
  std::lock_guard lock(h.mu);
  if (h.core && h.core == c) stopLocked(h, *h.core);
}

}  // namespace tun
