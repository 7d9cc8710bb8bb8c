// The core's event queue: a bounded FIFO of Message records between the core's
// tasks (two output pumps that never wait, the exit watcher that waits for
// room) and the one session that receives. Closing ends the receiver once the
// queue is drained. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "service/protocol.h"

namespace tun {

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = 2048) : cap_(capacity) {}

  // Puts what fits without waiting, in order, with one lock round; returns how
  // many were taken (the rest are dropped by the caller).
  size_t tryPushBatch(std::vector<Message>& batch);
  bool tryPush(Message m);
  // Waits for room. Must not be called after close().
  void push(Message m);
  void close();
  // Moves every waiting record into out (cleared first), waiting until there
  // is at least one; false when the queue is closed and drained.
  bool popAll(std::vector<Message>& out);
  size_t size() const;
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Message> q_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace tun
