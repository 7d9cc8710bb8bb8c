#include "core/event_queue.h"

#include <utility>

namespace tun {
namespace {

// Only records with a small text are kept for reuse, so the spare pool never
// pins the memory of long lines.
constexpr size_t kRecycleCapacity = 512;

}  // namespace

void EventQueue::recycle(std::vector<Message>& done) {
  for (auto& m : done) {
    if (spare_.size() >= cap_) break;
    if (m.Line.capacity() <= kRecycleCapacity && !m.Code) spare_.push_back(std::move(m));
  }
  done.clear();
}

size_t EventQueue::tryPushBatch(std::vector<Message>& batch, size_t n) {
  if (n > batch.size()) n = batch.size();
  size_t taken = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    while (taken < n && q_.size() < cap_) {
      Message& m = batch[taken++];
      q_.push_back(std::move(m));
      if (!spare_.empty()) {
        m = std::move(spare_.back());
        spare_.pop_back();
      }
    }
  }
  if (taken) notEmpty_.notify_one();
  return taken;
}

bool EventQueue::tryPush(Message m) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(m));
  }
  notEmpty_.notify_one();
  return true;
}

void EventQueue::push(Message m) {
  {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [this] { return q_.size() < cap_ || closed_; });
    if (closed_) return;  // a misuse; the record has nowhere to go
    q_.push_back(std::move(m));
  }
  notEmpty_.notify_one();
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

bool EventQueue::popAll(std::vector<Message>& out) {
  {
    std::unique_lock lock(mu_);
    recycle(out);
    notEmpty_.wait(lock, [this] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out.swap(q_);  // q_ keeps out's (empty) storage for the next records
  }
  notFull_.notify_all();
  return true;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

}  // namespace tun
