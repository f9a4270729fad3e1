/*
 * Tracks cancellable prompt contexts by request id. Start stores the cancel function in a shared
 * pointer that the returned Handle also holds. Both Cancel and the Handle's destructor call it.
 * The destructor removes the entry only if it still holds that same pointer, so a newer prompt
 * that reused the id stays registered.
 */
#include "services/harness/active_prompts.h"
#include "internal/runtime/mutex.h"

namespace wexlam::harness {

ActivePrompts::Handle::~Handle() {
  (*cancel_)();
  owner_->Remove(requestID_, cancel_);
}

std::unique_ptr<ActivePrompts::Handle> ActivePrompts::Start(const runtime::Context& parent,
                                                            const std::string& requestID) {
  auto [ctx, cancel] = runtime::WithCancel(parent);
  auto shared = std::make_shared<runtime::CancelFunc>(std::move(cancel));
  {
    runtime::LockGuard lock(mu_);
    // An earlier entry under the same id is overwritten, and its handle still holds its own cancel
    // function.
    active_[requestID] = shared;
  }
  return std::make_unique<Handle>(this, requestID, std::move(ctx), std::move(shared));
}

void ActivePrompts::Cancel(std::string_view requestID) {
  std::shared_ptr<runtime::CancelFunc> cancel;
  {
    runtime::LockGuard lock(mu_);
    auto it = active_.find(requestID);
    if (it == active_.end()) return;
    cancel = std::move(it->second);
    active_.erase(it);
  }
  (*cancel)();  // outside the lock: cancellation runs the context's callbacks
}

size_t ActivePrompts::Size() const {
  runtime::LockGuard lock(mu_);
  return active_.size();
}

void ActivePrompts::Remove(const std::string& requestID, const std::shared_ptr<runtime::CancelFunc>& cancel) {
  runtime::LockGuard lock(mu_);
  auto it = active_.find(requestID);
  // Comparing pointers tells this prompt's entry apart from a later one under the same id.
  if (it != active_.end() && it->second == cancel) active_.erase(it);
}

}  // namespace wexlam::harness
