// The harness adapter for the Gemini CLI, driven through ACP. Every prompt
// and every model listing runs the tool in ACP mode as a fresh child
// process; the current model is passed on its command line, and the model
// list is what the tool reports when a session opens, cached briefly.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/harness/acp/client.h"
#include "internal/process/application.h"
#include "services/harness/acp_session.h"
#include "services/harness/active_prompts.h"
#include "services/harness/model_cache.h"
#include "services/harness/service.h"
#include "internal/runtime/mutex.h"
#include "services/harness/acp_adapter.h"

namespace wexlam::gemini {

// How long a model listing (and so SetModel) may take: a tool that has not
// opened its session by then is ended and the call fails.
inline constexpr auto kModelListTimeout = std::chrono::seconds(60);

// The tool's command line for `model` (blank: the tool's own default).
std::vector<std::string> acpArgs(std::string_view model);

class GeminiService final : public harness::ACPAdapter {
 public:
  // Use NewGeminiService. `acpClient` gets this adapter's permission handler.
  GeminiService(runtime::LoggerPtr logger, process::Application application, harness::RunnerPtr runner,
                acp::AcpClient acpClient, std::string initialModel,
                harness::ModelListCache::NowFunc now = {});

  // The cached list, or the models of a freshly opened session.
  runtime::Result<harness::ModelList> ListModels(const runtime::Context& ctx) override;
  runtime::Status SendPrompt(const runtime::Context& ctx, std::string_view requestID, std::string_view workingDir,
                             std::string_view prompt, const std::optional<std::string>& modelID,
                             const harness::ChunkCallback& onChunk) override;
  // Accepts an id the tool lists, or any non-blank id when it lists none.
  runtime::Result<std::string> SetModel(const runtime::Context& ctx, std::string_view modelID) override;
  // Always fails: "gemini harness update is not supported".
  runtime::Result<bool> Update() override;

  // Replaces kModelListTimeout (tests use a short one). Call before use.
  void SetModelListTimeout(runtime::Clock::duration timeout) { modelListTimeout_ = timeout; }

 private:
  runtime::Result<acp::NewSessionResponse> describeModels(const runtime::Context& ctx) const;
  // Makes modelID the current model; a list read under another model may
  // differ, so a change to a named model reads it again next time.
  void adoptModel(std::string_view modelID);

  runtime::Clock::duration modelListTimeout_ = kModelListTimeout;
};

// Finds the tool ("gemini", or the path in GEMINI_PATH) and builds the
// adapter; the current model starts as GEMINI_MODEL (empty when unset).
runtime::Result<std::shared_ptr<GeminiService>> NewGeminiService(runtime::LoggerPtr logger,
                                                                 harness::RunnerPtr runner,
                                                                 acp::AcpClient acpClient);

// The registry factory for HARNESS_GEMINI_CLI: a new ACP client named
// "wexlam-dev", version "1.0.0", per adapter.
harness::Factory NewFactory();

}  // namespace wexlam::gemini
