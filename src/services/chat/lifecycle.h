// Tracks running prompts so that a cancellation reaches its harness exactly
// once and stops its thinking heartbeat.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/sync.h"
#include "services/harness/service.h"
#include "internal/runtime/mutex.h"

namespace wexlam::chat {

// One running prompt.
class PromptOperationLifecycle {
 public:
  explicit PromptOperationLifecycle(harness::ServicePtr service);

  // The context the harness runs the prompt under. It ends with the first
  // Cancel, so a cancellation that arrives before the adapter has started
  // its tool still stops it (the adapter's own Cancel only knows prompts it
  // has already started).
  const runtime::Context& Context() const { return ctx_; }

  // Fires when the thinking heartbeat must end.
  const runtime::Signal& ThinkingStopped() const { return stopCh_; }

  // Ends the heartbeat; later calls do nothing.
  void StopThinking() { stopCh_.Fire(); }

  // Marks the prompt cancelled and stops its heartbeat; the first call also
  // tells the adapter (when the prompt has not finished yet) and ends the
  // prompt's context.
  void Cancel(std::string_view requestID);

  // The prompt has ended: stops the heartbeat and forgets the adapter, so a
  // later cancellation no longer reaches it.
  void Finish();

  bool IsCancelled() const;

  // Runs `fn` unless the prompt has been cancelled, as one step with respect
  // to Cancel: a cancellation waits for an `fn` that is running, and no `fn`
  // runs once a cancellation has begun. True when `fn` ran. `fn` must not
  // call Cancel.
  bool RunUnlessCancelled(const std::function<void()>& fn);

 private:
  // Held by RunUnlessCancelled across its `fn`, and by Cancel while it marks
  // the prompt cancelled. Taken before mu_.
  runtime::Mutex stepMu_;
  mutable runtime::SharedMutex mu_;
  harness::ServicePtr harness_ GUARDED_BY(mu_);  // null once finished
  bool cancelled_ GUARDED_BY(mu_) = false;
  runtime::Signal stopCh_;
  runtime::Context ctx_;
  runtime::CancelFunc cancelCtx_;
};

using LifecyclePtr = std::shared_ptr<PromptOperationLifecycle>;

// Running prompts by (trimmed) request id.
class PromptLifecycleRegistry {
 public:
  // A new lifecycle for `requestID`, replacing any earlier entry.
  LifecyclePtr Register(std::string_view requestID, harness::ServicePtr service);

  // Takes the request's lifecycle out and cancels it (outside the lock). A
  // blank or unknown id does nothing.
  void Cancel(std::string_view requestID);

  // Cancels every registered prompt (used when the owner shuts down).
  void CancelAll();

  // Finishes `lifecycle` and removes its entry, unless a later prompt has
  // taken the id over since.
  void Complete(std::string_view requestID, const LifecyclePtr& lifecycle);

  size_t Size() const;

 private:
  mutable runtime::Mutex mu_;
  std::map<std::string, LifecyclePtr, std::less<>> operations_ GUARDED_BY(mu_);
};

}  // namespace wexlam::chat
