/*
 * Hands one session's agent messages to the phone side through a bounded queue guarded by mu_.
 * Deliver is the producer, Next the consumer, and End, Abort and WaitEnded set or watch the end
 * flag. One condition variable serves every waiter, so each change notifies all of them.
 */
#include "tools/devserver/relay_session.h"
#include "internal/runtime/mutex.h"

namespace wexlam::devserver {

RelaySession::RelaySession(std::string id, SessionKind kind, Limits limits)
    : id_(std::move(id)), kind_(kind), limits_(limits) {}

RelaySession::DeliverResult RelaySession::Deliver(InboundChunk chunk, runtime::Clock::duration wait) {
  runtime::UniqueLock lock(mu_);
  const size_t size = chunk.size;
  // Room means the queue is empty or both limits hold after adding: with 256 frames and 8 MiB as
  // limits, 7 MiB queued and a 2 MiB chunk waits, while a 20 MiB chunk goes into an empty queue.
  const bool room = cv_.wait_for(lock, wait, [&]() REQUIRES(mu_) {
    return ended_ || queue_.empty() ||
           (queue_.size() < limits_.frames && queuedBytes_ + size <= limits_.bytes);
  });
  // An ended session refuses the chunk even when there was room.
  if (ended_) return DeliverResult::kEnded;
  if (!room) return DeliverResult::kTimeout;
  queue_.push_back(std::move(chunk));
  queuedBytes_ += size;
  cv_.notify_all();
  return DeliverResult::kOk;
}

std::optional<InboundChunk> RelaySession::Next(const runtime::Context& ctx) {
  runtime::UniqueLock lock(mu_);
  std::stop_token tok = ctx.StopToken();
  // The wait returns false when the stop token fires before a message or the end arrives.
  if (!cv_.wait(lock, tok, [&]() REQUIRES(mu_) { return ended_ || !queue_.empty(); })) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  InboundChunk chunk = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= chunk.size;
  cv_.notify_all();
  return chunk;
}

void RelaySession::End() {
  {
    runtime::LockGuard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void RelaySession::Abort() {
  {
    runtime::LockGuard lock(mu_);
    ended_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  }
  cv_.notify_all();
}

bool RelaySession::Ended() const {
  runtime::LockGuard lock(mu_);
  return ended_;
}

bool RelaySession::WaitEnded(runtime::Clock::duration d) const {
  runtime::UniqueLock lock(mu_);
  return cv_.wait_for(lock, d, [&]() REQUIRES(mu_) { return ended_; });
}

}  // namespace wexlam::devserver
