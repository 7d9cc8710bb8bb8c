// Tasks: detached threads counted by a TaskGroup whose wait() (and destructor)
// blocks until every task it started has finished, so no thread outlives the
// objects it uses. A task must not wait on its own group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace tun {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. Thread-safe. Returns false (and does not run fn)
  // when the thread cannot be created.
  bool spawn(std::function<void()> fn);
  // Blocks until no task of this group runs.
  void wait();
  size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;  // guarded by mu_
};

// A one-shot event: raised once, polled without blocking, awaited with a
// time-out. Thread-safe.
class DoneSignal {
 public:
  void raise();
  bool raised() const;
  // True when raised within timeout_ms (returns as soon as it is raised).
  bool waitFor(long long timeout_ms) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

}  // namespace tun
