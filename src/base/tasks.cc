/*
 * Implements TaskGroup and DoneSignal, each with a mutex and a condition variable. spawn raises
 * the running count before its thread exists, and the thread lowers it as its last step, so wait()
 * blocks until every counted task has returned. DoneSignal keeps one flag that raise sets and the
 * waits test.
 */
#include "base/tasks.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace tun {

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // The task is counted before the thread starts, so a wait() that runs at once cannot miss it.
    ++running_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // destroy captures before the group may be released
      std::lock_guard lock(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread was created, so the count taken above is given back here, and a waiter is woken if
    // it drops to zero.
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
    return false;
  }
  return true;
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void DoneSignal::raise() {
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool DoneSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool DoneSignal::waitFor(long long timeout_ms) const {
  std::unique_lock lock(mu_);
  // The predicate form rechecks raised_ after spurious wake-ups and returns its value when the
  // time-out elapses.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return raised_; });
}

void DoneSignal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

}  // namespace tun
