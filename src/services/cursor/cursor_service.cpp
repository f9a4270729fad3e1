/*
 * Builds the Cursor agent's ACP command lines, parses its "models" listing, and runs listing,
 * model selection and prompts through ACPAdapter sessions. Model ids reported by sessions pass
 * through translateACPModelID before they are listed, compared or adopted. When a translated id
 * matches an entry in the CLI listing, that entry's name is used instead of the session's.
 * ListModels caches the merged list, and SetModel checks ids against it before opening a session
 * with the chosen model.
 */
#include "services/cursor/cursor_service.h"

#include <map>

#include "internal/runtime/quote.h"
#include "services/cursor/model_id.h"
#include "services/harness/acp_session.h"
#include "services/harness/acp_tool.h"
#include "services/harness/permission.h"
#include "services/harness/tool_version.h"
#include "internal/runtime/mutex.h"

namespace wexlam::cursor {

namespace {

constexpr const char* kHarnessName = "Cursor";
constexpr const char* kListModelsRequestID = "list-models";
constexpr const char* kSetModelRequestID = "set-model";

std::string Trimmed(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

}  // namespace

// The model flag goes before the "acp" subcommand. For example, " gpt-5 " gives {"--model",
// "gpt-5", "acp"}, and a blank model gives just {"acp"}.
std::vector<std::string> acpArgs(std::string_view model) {
  std::vector<std::string> args;
  if (std::string m = Trimmed(model); !m.empty()) {
    args.emplace_back("--model");
    args.push_back(std::move(m));
  }
  args.emplace_back("acp");
  return args;
}

std::vector<harness::ModelInfo> parseCLIModels(std::string_view output) {
  std::vector<harness::ModelInfo> models;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = runtime::TrimSpace(output.substr(0, nl));
    // A final line with no newline is consumed whole through the npos branch, which ends the loop.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.empty() || line == "Available models" || line.starts_with("Tip:")) continue;
    // For example, "gpt-5 - GPT-5  (current)" yields id "gpt-5" and name "GPT-5". Without a
    // double-space "  (" note, the whole rest of the line is the name, and lines with no " - " are
    // skipped.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string id = Trimmed(line.substr(0, dash));
    std::string_view rest = line.substr(dash + 3);
    std::string name = Trimmed(rest.substr(0, rest.find("  (")));
    // Entries such as " - Name" or "id - " have an empty part and are dropped.
    if (id.empty() || name.empty()) continue;
    models.push_back(harness::ModelInfo{std::move(id), std::move(name)});
  }
  return models;
}

CursorService::CursorService(runtime::LoggerPtr logger, process::Application application, harness::RunnerPtr runner,
                             acp::AcpClient acpClient, std::string initialModel, harness::ModelListCache::NowFunc now)
    : ACPAdapter(std::move(logger), std::move(application), std::move(runner), std::move(acpClient), kHarnessName,
                 &acpArgs, std::move(initialModel), std::move(now)) {}

runtime::Result<std::shared_ptr<CursorService>> NewCursorService(runtime::LoggerPtr logger, harness::RunnerPtr runner,
                                                                 acp::AcpClient acpClient) {
  return harness::NewACPAdapter<CursorService>(std::move(logger), std::move(runner), std::move(acpClient), "agent",
                                          "CURSOR_PATH", "CURSOR_MODEL");
}

harness::Factory NewFactory() { return harness::ACPFactory(&NewCursorService); }

runtime::Result<bool> CursorService::Update() {
  return runtime::Fail(runtime::NewError("cursor harness update is not supported"));
}

// Runs "<path> models" through the process runner. A failed run returns the runner's error, and
// stdout is trimmed before parsing.
runtime::Result<std::vector<harness::ModelInfo>> CursorService::listCLIModels(const runtime::Context& ctx) const {
  process::Request request;
  request.Binary = application_.Path;
  request.Args = {"models"};
  request.TrimStdout = true;
  process::Outcome outcome = processRunner_->Run(ctx, request);
  if (!outcome.Ok()) return runtime::Fail(*outcome.err);
  return parseCLIModels(outcome.result.Stdout);
}

runtime::Result<harness::ModelList> CursorService::ListModels(const runtime::Context& ctx) {
  const std::string current = CurrentModel();
  // A cached list is returned without starting any process.
  if (auto cached = modelListCache_.Get()) return harness::ModelList{std::move(*cached), current};

  auto session = openSession(ctx, kListModelsRequestID, current);
  if (!session) return runtime::Fail(session.error());
  // A session that reports no models yields an empty list that is not cached, so the next call
  // tries again.
  if (!session->models) return harness::ModelList{{}, current};

  // A failing CLI listing fails the whole call, even though the session itself succeeded.
  auto cliModels = listCLIModels(ctx);
  if (!cliModels) return runtime::Fail(cliModels.error());
  // Keyed by trimmed id; if an id appears twice, the later line wins.
  std::map<std::string, harness::ModelInfo, std::less<>> byID;
  for (harness::ModelInfo& m : *cliModels) {
    std::string id = Trimmed(m.ID);
    byID.insert_or_assign(std::move(id), std::move(m));
  }

  harness::ModelList out;
  for (const acp::SessionModel& m : session->models->availableModels) {
    // The output order follows the session's list. Ids that translate to empty are dropped, and
    // ids absent from the CLI listing keep the session's display name.
    std::string key = translateACPModelID(m.modelId);
    if (key.empty()) continue;
    if (auto it = byID.find(key); it != byID.end()) {
      out.Models.push_back(it->second);
    } else {
      out.Models.push_back(harness::ModelInfo{std::move(key), m.name});
    }
  }
  if (!runtime::TrimSpace(session->models->currentModelId).empty()) {
    // The session's current model is stored in translated form, like the listed ids.
    setCurrentModel(translateACPModelID(session->models->currentModelId));
    out.CurrentModel = CurrentModel();
  } else {
    out.CurrentModel = current;
  }
  modelListCache_.Set(out.Models);
  return out;
}

runtime::Result<std::string> CursorService::SetModel(const runtime::Context& ctx, std::string_view modelID) {
  // An id that translates to empty is refused before any process runs.
  const std::string m = translateACPModelID(modelID);
  if (m.empty()) return runtime::Fail(runtime::NewError("model ID cannot be empty"));
  // May open a session and run the CLI listing when nothing is cached. An empty list skips the
  // membership check.
  auto listed = ListModels(ctx);
  if (!listed) return runtime::Fail(listed.error());
  const auto& models = listed->Models;
  if (!models.empty()) {
    bool known = false;
    for (const harness::ModelInfo& info : models) known = known || Trimmed(info.ID) == m;
    if (!known) return runtime::Fail(runtime::Errorf("model {} is not available", runtime::Quote(m)));
  }
  // Opening a session with the model is the final check; a refusal is wrapped with the model's
  // name and the current model is left unchanged.
  auto session = openSession(ctx, kSetModelRequestID, m);
  if (!session) {
    return runtime::Fail(runtime::Wrap(session.error(), fmt::format("cursor agent rejected model {}", runtime::Quote(m))));
  }
  // The cache is dropped when this session reported models, so the next ListModels rebuilds the
  // list.
  if (session->models && !session->models->availableModels.empty()) modelListCache_.Clear();
  setCurrentModel(m);
  return m;
}

runtime::Status CursorService::SendPrompt(const runtime::Context& ctx, std::string_view requestID,
                                          std::string_view workingDir, std::string_view prompt,
                                          const std::optional<std::string>& modelID,
                                          const harness::ChunkCallback& onChunk) {
  // Unlike the Copilot adapter, the prompt is registered under the caller's context, so ending
  // that context also stops the prompt.
  auto active = activeProcesses_.Start(ctx, std::string(requestID));
  const runtime::Context& promptCtx = active->Context();
  std::string model;
  if (modelID) {
    model = translateACPModelID(*modelID);
    if (model.empty()) return runtime::Fail(runtime::NewError("model ID cannot be empty"));
  } else {
    model = CurrentModel();
  }
  return withACPClient(promptCtx, std::string(requestID), model, [&](const acp::AcpClient& client) {
    auto answer = harness::RunPromptSession(promptCtx, client, workingDir, prompt, onChunk);
    if (!answer) return runtime::Status(runtime::Fail(answer.error()));
    return runtime::Ok();
  });
}

}  // namespace wexlam::cursor
