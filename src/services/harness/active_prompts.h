// The prompts an adapter is running, by request id, so that Cancel can end
// one from any task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/mutex.h"

namespace wexlam::harness {

class ActivePrompts {
 public:
  // One running prompt: its context, cancelled by Cancel(requestID) or when
  // the handle goes away. Destroying the handle also removes the prompt's
  // entry, unless a later prompt has taken the id over since.
  class Handle {
   public:
    Handle(ActivePrompts* owner, std::string requestID, runtime::Context ctx,
           std::shared_ptr<runtime::CancelFunc> cancel)
        : owner_(owner), requestID_(std::move(requestID)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    const runtime::Context& Context() const { return ctx_; }

   private:
    ActivePrompts* owner_;
    std::string requestID_;
    runtime::Context ctx_;
    std::shared_ptr<runtime::CancelFunc> cancel_;
  };

  // Derives a cancellable context from `parent` and records it under
  // `requestID`, replacing an earlier entry (which keeps running, but can no
  // longer be cancelled by id).
  std::unique_ptr<Handle> Start(const runtime::Context& parent, const std::string& requestID);

  // Cancels the prompt running under `requestID` and forgets it; an unknown
  // id is ignored.
  void Cancel(std::string_view requestID);

  // Number of prompts running (for tests).
  size_t Size() const;

 private:
  void Remove(const std::string& requestID, const std::shared_ptr<runtime::CancelFunc>& cancel);

  mutable runtime::Mutex mu_;
  std::map<std::string, std::shared_ptr<runtime::CancelFunc>, std::less<>> active_ GUARDED_BY(mu_);
};

}  // namespace wexlam::harness
