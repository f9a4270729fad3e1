/*
 * Keeps per-prompt cancellation state and a registry that finds it by request id. Each lifecycle
 * holds a cancellable context, a one-shot thinking signal and the harness pointer. Cancel sets its
 * flag while holding stepMu_ and then mu_, so it waits for any RunUnlessCancelled body that is
 * already running. The registry creates a lifecycle in Register and drops it in Cancel or
 * Complete. Cancel and Finish are called on a lifecycle outside the registry's lock.
 */
#include "services/chat/lifecycle.h"

#include <vector>

#include "internal/runtime/quote.h"
#include "internal/runtime/mutex.h"

namespace wexlam::chat {

PromptOperationLifecycle::PromptOperationLifecycle(harness::ServicePtr service) : harness_(std::move(service)) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  ctx_ = std::move(ctx);
  cancelCtx_ = std::move(cancel);
}

void PromptOperationLifecycle::Cancel(std::string_view requestID) {
  bool wasCancelled = false;
  harness::ServicePtr service;
  {
    runtime::LockGuard step(stepMu_);
    runtime::UniqueLock lock(mu_);
    wasCancelled = cancelled_;
    cancelled_ = true;
    service = harness_;
  }
  // StopThinking runs on every call, repeats included; the signal ignores later fires.
  StopThinking();
  // Only the first Cancel ends the context and calls the adapter, after both locks are released.
  // service is null once Finish has run, so a finished prompt's adapter is not called.
  if (wasCancelled) return;
  cancelCtx_();
  if (service) service->Cancel(requestID);
}

// cancelled_ and the context are left alone here: a later Cancel still sets the flag and ends
// ctx_, but finds no adapter to call.
void PromptOperationLifecycle::Finish() {
  StopThinking();
  runtime::UniqueLock lock(mu_);
  harness_.reset();
}

bool PromptOperationLifecycle::RunUnlessCancelled(const std::function<void()>& fn) {
  runtime::LockGuard step(stepMu_);
  if (IsCancelled()) return false;
  fn();
  return true;
}

bool PromptOperationLifecycle::IsCancelled() const {
  runtime::SharedLock lock(mu_);
  return cancelled_;
}

LifecyclePtr PromptLifecycleRegistry::Register(std::string_view requestID, harness::ServicePtr service) {
  auto lifecycle = std::make_shared<PromptOperationLifecycle>(std::move(service));
  runtime::LockGuard lock(mu_);
  // The key is trimmed, so " r1" and "r1" share one entry. A second Register overwrites the slot
  // without cancelling the lifecycle that was there.
  operations_[std::string(runtime::TrimSpace(requestID))] = lifecycle;
  return lifecycle;
}

void PromptLifecycleRegistry::Cancel(std::string_view requestID) {
  std::string_view id = runtime::TrimSpace(requestID);
  if (id.empty()) return;
  LifecyclePtr lifecycle;
  {
    runtime::LockGuard lock(mu_);
    auto it = operations_.find(id);
    if (it == operations_.end()) return;
    // The entry is moved out and erased under the lock, so two Cancels for one id reach the
    // lifecycle only once.
    lifecycle = std::move(it->second);
    operations_.erase(it);
  }
  lifecycle->Cancel(id);
}

void PromptLifecycleRegistry::CancelAll() {
  std::map<std::string, LifecyclePtr, std::less<>> all;
  {
    runtime::LockGuard lock(mu_);
    // The swap leaves the registry empty, so prompts registered after this point are not cancelled
    // by this call.
    all.swap(operations_);
  }
  for (auto& [id, lifecycle] : all) lifecycle->Cancel(id);
}

void PromptLifecycleRegistry::Complete(std::string_view requestID, const LifecyclePtr& lifecycle) {
  if (!lifecycle) return;
  // Finish runs even when the id is blank or Cancel has already removed the entry.
  lifecycle->Finish();
  std::string_view id = runtime::TrimSpace(requestID);
  if (id.empty()) return;
  runtime::LockGuard lock(mu_);
  auto it = operations_.find(id);
  // The identity check stops an older prompt's completion from removing a newer lifecycle
  // registered under the same id.
  if (it != operations_.end() && it->second == lifecycle) operations_.erase(it);
}

size_t PromptLifecycleRegistry::Size() const {
  runtime::LockGuard lock(mu_);
  return operations_.size();
}

}  // namespace wexlam::chat
