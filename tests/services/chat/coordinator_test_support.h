// Helpers for the coordinator tests: a notifier that records what the phone
// would receive, and a scripted harness for the cases a real tool cannot
// produce on cue.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/jsonrpc/notifier.h"
#include "services/harness/service.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"

namespace wexlam::chat::testing {

namespace v1 = dev::agent::v1;
using namespace std::chrono_literals;

// Records the coordinator's notifications, as the phone would see them.
class RecordingNotifier {
 public:
  // Called on FINAL before it is recorded, e.g. to read the chat file as it
  // is when the phone hears of the end.
  std::function<void(const v1::PromptNotification&)> onFinal;
  // Called with every notification before it is recorded (set before use).
  std::function<void(const v1::PromptNotification&)> beforeRecord;

  runtime::Status Record(const v1::PromptNotification& n) {
    if (beforeRecord) beforeRecord(n);
    if (n.response_type() == v1::FINAL && onFinal) onFinal(n);
    std::lock_guard lock(mu_);
    items_.push_back(n);
    cv_.notify_all();
    return runtime::Ok();
  }
  // The coordinator's sink, recording here.
  PromptNotificationSink Sink() {
    return [this](const v1::PromptNotification& n) { return Record(n); };
  }

  std::vector<v1::PromptNotification> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

  // Waits for the request's FINAL notification; false on time-out.
  bool WaitFinal(const std::string& requestID, std::chrono::milliseconds timeout = 20s) {
    return WaitFor([&](const v1::PromptNotification& n) {
      return n.request_id() == requestID && n.response_type() == v1::FINAL;
    }, timeout);
  }

  bool WaitFor(const std::function<bool(const v1::PromptNotification&)>& pred,
               std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& n : items_) {
        if (pred(n)) return true;
      }
      return false;
    });
  }

  // The request's notifications as "P:<chunk>", "T" and "F" (or "F:<error>").
  std::vector<std::string> Trace(const std::string& requestID) const {
    std::vector<std::string> out;
    for (const auto& n : Items()) {
      if (n.request_id() != requestID) continue;
      switch (n.response_type()) {
        case v1::PARTIAL: out.push_back("P:" + n.content_chunk()); break;
        case v1::THINKING: out.push_back("T"); break;
        default: out.push_back(n.has_error() ? "F:" + n.error().message() : "F"); break;
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<v1::PromptNotification> items_;
};

// A harness whose prompts run a script given by the test. The script gets
// the prompt's context and chunk callback; Cancel is recorded and ends the
// script's wait through the context.
class ScriptedHarness final : public harness::Service {
 public:
  using Script = std::function<runtime::Status(const runtime::Context&, const harness::ChunkCallback&)>;
  explicit ScriptedHarness(Script script) : script_(std::move(script)) {}

  void Cancel(std::string_view requestID) override {
    std::lock_guard lock(mu_);
    cancels_.emplace_back(requestID);
  }
  runtime::Result<harness::ModelList> ListModels(const runtime::Context&) override { return harness::ModelList{}; }
  runtime::Status SendPrompt(const runtime::Context& ctx, std::string_view, std::string_view, std::string_view prompt,
                             const std::optional<std::string>&, const harness::ChunkCallback& onChunk) override {
    {
      std::lock_guard lock(mu_);
      prompts_.emplace_back(prompt);
    }
    return script_(ctx, onChunk);
  }
  runtime::Result<std::string> SetModel(const runtime::Context&, std::string_view id) override {
    return std::string(id);
  }
  runtime::Result<bool> Update() override { return true; }
  runtime::Result<std::string> Version() override { return std::string("1"); }

  std::vector<std::string> Cancels() const {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::vector<std::string> Prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> cancels_;
  std::vector<std::string> prompts_;
};

}  // namespace wexlam::chat::testing
