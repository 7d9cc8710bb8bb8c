#include "core/event_queue.h"

#include <utility>

namespace tun {

size_t EventQueue::tryPushBatch(std::vector<Message>& batch) {
  size_t taken = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    while (taken < batch.size() && q_.size() < cap_) q_.push_back(std::move(batch[taken++]));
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
  out.clear();
  {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out.reserve(q_.size());
    for (auto& m : q_) out.push_back(std::move(m));
    q_.clear();
  }
  notFull_.notify_all();
  return true;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

}  // namespace tun
