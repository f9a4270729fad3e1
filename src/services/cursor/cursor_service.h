// The harness adapter for the Cursor agent ("agent"), driven through ACP.
// Every prompt, listing and model check runs the tool in ACP mode as a
// fresh child process. The tool's sessions report model specifications with
// bracketed parameters, its command line takes flat ids: the adapter lists,
// stores and passes flat ids (see model_id.h), merged with the names of the
// tool's own "models" listing.
#pragma once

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

namespace wexlam::cursor {

// The tool's ACP command line for `model` (blank: the tool's own default).
std::vector<std::string> acpArgs(std::string_view model);

// Parses the output of "agent models": one "id - Name  (note)" per line,
// headings, blank lines and "Tip:" lines skipped.
std::vector<harness::ModelInfo> parseCLIModels(std::string_view output);

class CursorService final : public harness::ACPAdapter {
 public:
  // Use NewCursorService. `acpClient` gets this adapter's permission handler.
  CursorService(runtime::LoggerPtr logger, process::Application application, harness::RunnerPtr runner,
                acp::AcpClient acpClient, std::string initialModel, harness::ModelListCache::NowFunc now = {});

  runtime::Result<harness::ModelList> ListModels(const runtime::Context& ctx) override;
  runtime::Status SendPrompt(const runtime::Context& ctx, std::string_view requestID, std::string_view workingDir,
                             std::string_view prompt, const std::optional<std::string>& modelID,
                             const harness::ChunkCallback& onChunk) override;
  // Translates the id, checks it against the list and opens a session with
  // it before adopting it.
  runtime::Result<std::string> SetModel(const runtime::Context& ctx, std::string_view modelID) override;
  // Always fails: "cursor harness update is not supported".
  runtime::Result<bool> Update() override;

 private:
  runtime::Result<std::vector<harness::ModelInfo>> listCLIModels(const runtime::Context& ctx) const;
};

// Finds the tool ("agent", or the path in CURSOR_PATH) and builds the
// adapter; the current model starts as CURSOR_MODEL, trimmed, untranslated.
runtime::Result<std::shared_ptr<CursorService>> NewCursorService(runtime::LoggerPtr logger,
                                                                 harness::RunnerPtr runner,
                                                                 acp::AcpClient acpClient);

// The registry factory for HARNESS_CURSOR.
harness::Factory NewFactory();

}  // namespace wexlam::cursor
