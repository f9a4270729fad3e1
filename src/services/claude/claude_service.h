// The harness adapter for the Claude Code command-line tool. Each prompt
// runs the tool once in print mode with "stream-json" output and hands it
// the prompt on standard input; the model is chosen locally and passed on
// the command line and in the environment.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/process/application.h"
#include "services/harness/active_prompts.h"
#include "services/harness/service.h"
#include "internal/runtime/mutex.h"

namespace wexlam::claude {

// How long the tool may take to read its whole prompt from standard input;
// one that has not read it by then is ended and the prompt fails.
inline constexpr auto kPromptWriteTimeout = std::chrono::seconds(60);

class ClaudeService final : public harness::Service {
 public:
  // How much of the tool's standard error one prompt keeps (the beginning;
  // it becomes the error text of a failed prompt).
  static constexpr size_t kMaxStderrBytes = 64 << 10;

  // Use NewClaudeService.
  ClaudeService(process::Application application, harness::RunnerPtr runner, std::string initialModel);

  void Cancel(std::string_view requestID) override;
  // The documented models, the custom model of the environment and the
  // current model; never runs the tool and never fails.
  runtime::Result<harness::ModelList> ListModels(const runtime::Context& ctx) override;
  runtime::Status SendPrompt(const runtime::Context& ctx, std::string_view requestID, std::string_view workingDir,
                             std::string_view prompt, const std::optional<std::string>& modelID,
                             const harness::ChunkCallback& onChunk) override;
  // Any id without a NUL character is accepted; a blank one selects
  // "default".
  runtime::Result<std::string> SetModel(const runtime::Context& ctx, std::string_view modelID) override;
  runtime::Result<bool> Update() override;
  runtime::Result<std::string> Version() override;

  // The current model id ("default" when none was chosen).
  std::string CurrentModel() const;
  // The tool's path as discovered.
  const std::string& ToolPath() const { return application_.Path; }

 private:
  runtime::Status sendPromptWithCLI(const runtime::Context& ctx, const std::string& workingDir,
                                    std::string_view prompt, const std::string& model,
                                    const harness::ChunkCallback& onChunk) const;

  const process::Application application_;
  const harness::RunnerPtr processRunner_;
  harness::ActivePrompts activeProcesses_;
  mutable runtime::SharedMutex modelMu_;
  std::string currentModel_ GUARDED_BY(modelMu_);
};

// Finds the tool ("claude", or the path in CLAUDE_PATH) and builds the
// adapter; the current model starts as ANTHROPIC_MODEL, else "default".
runtime::Result<std::shared_ptr<ClaudeService>> NewClaudeService(harness::RunnerPtr runner);

// The registry factory for HARNESS_CLAUDE_CODE (the logger is not used).
harness::Factory NewFactory();

}  // namespace wexlam::claude
