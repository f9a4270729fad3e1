// The harness adapter for the GitHub Copilot CLI ("copilot"). Prompts run
// over ACP in a fresh child per prompt, or, for models that only work in
// the tool's non-interactive text mode, as a one-shot run with the prompt
// on standard input and the reply streamed from standard output. Each model
// is checked once, before its first prompt, with a tiny probe prompt; the
// result (supported or not, and in which mode) is kept for the adapter's
// lifetime, and models that failed are hidden from the model list.
#pragma once

#include <map>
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

namespace wexlam::copilot {

enum class ExecutionMode { ACP, CLI };

struct modelValidationState {
  bool supported = false;
  std::string reason;  // why not; empty when supported
  ExecutionMode executionMode = ExecutionMode::ACP;
};

// The probe every model answers before its first prompt.
inline constexpr std::string_view kProbePrompt = "Reply with exactly OK. Do not use tools.";

// Command lines for `model` (blank: the tool's default).
std::vector<std::string> acpArgs(std::string_view model);
std::vector<std::string> copilotCLIPromptArgs(std::string_view model);

class CopilotService final : public harness::ACPAdapter {
 public:
  // Use NewCopilotService. `acpClient` gets this adapter's permission handler.
  CopilotService(runtime::LoggerPtr logger, process::Application application, harness::RunnerPtr runner,
                 acp::AcpClient acpClient, std::string initialModel, harness::ModelListCache::NowFunc now = {});

  runtime::Result<harness::ModelList> ListModels(const runtime::Context& ctx) override;
  // Runs until finished or Cancel(requestID): the caller's context does not
  // stop the prompt.
  runtime::Status SendPrompt(const runtime::Context& ctx, std::string_view requestID, std::string_view workingDir,
                             std::string_view prompt, const std::optional<std::string>& modelID,
                             const harness::ChunkCallback& onChunk) override;
  // Checks the id only against a cached list; the model is checked at its
  // first prompt.
  runtime::Result<std::string> SetModel(const runtime::Context& ctx, std::string_view modelID) override;
  runtime::Result<bool> Update() override;

  // The remembered check of `model`, if it has been checked (for tests).
  std::optional<modelValidationState> ValidationState(std::string_view model) const;

 private:
  modelValidationState resolveModelRuntime(const runtime::Context& ctx, const std::string& model);
  modelValidationState computeModelValidationState(const runtime::Context& ctx, const std::string& model) const;
  runtime::Status validateModelWithACP(const runtime::Context& ctx, const std::string& model) const;
  runtime::Status validateModelWithCLI(const runtime::Context& ctx, const std::string& model) const;
  runtime::Status sendPromptWithCLI(const runtime::Context& ctx, const std::string& requestID,
                                    const std::string& directory, std::string_view prompt, const std::string& model,
                                    const harness::ChunkCallback& onChunk) const;

  mutable runtime::SharedMutex validationMu_;
  std::map<std::string, modelValidationState, std::less<>> validationCache_ GUARDED_BY(validationMu_);
};

// Finds the tool ("copilot", or the path in COPILOT_PATH) and builds the
// adapter; the current model starts as COPILOT_MODEL, trimmed.
runtime::Result<std::shared_ptr<CopilotService>> NewCopilotService(runtime::LoggerPtr logger,
                                                                   harness::RunnerPtr runner,
                                                                   acp::AcpClient acpClient);

// The registry factory for HARNESS_COPILOT.
harness::Factory NewFactory();

}  // namespace wexlam::copilot
