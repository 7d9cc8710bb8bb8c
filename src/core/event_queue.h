// The core's event queue: a bounded FIFO of Message records between the core's
// tasks (two output pumps that never wait, the exit watcher that waits for
// room) and the one session that receives. Closing ends the receiver once the
// queue is drained. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "service/protocol.h"

namespace tun {

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = 2048) : cap_(capacity) {}

  // Puts what fits of the first n records of batch (all when n is npos)
  // without waiting, in order, with one lock round; returns how many were
  // taken (the rest are dropped by the caller). Each taken record's place in
  // batch receives a recycled record (its field values unspecified, its text
  // capacity kept), so a producer can refill batch without allocating.
  size_t tryPushBatch(std::vector<Message>& batch, size_t n = static_cast<size_t>(-1));
  bool tryPush(Message m);
  // Waits for room. Must not be called after close().
  void push(Message m);
  void close();
  // Moves every waiting record into out, waiting until there is at least one;
  // false when the queue is closed and drained. What out held before (records
  // the receiver is done with) is taken back for recycling.
  bool popAll(std::vector<Message>& out);
  size_t size() const;
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  void recycle(std::vector<Message>& done);  // with mu_ held

  std::vector<Message> q_;      // guarded by mu_; the records in order
  std::vector<Message> spare_;  // guarded by mu_; delivered records kept for reuse
  bool closed_ = false;         // guarded by mu_
};

}  // namespace tun
