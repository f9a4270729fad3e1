/*
 * Adapts the Gemini CLI to the harness interface on top of ACPAdapter. The adapter supplies the
 * tool's command line, and it lists models by opening a short-lived ACP session and reading the
 * models that session reports. SetModel checks a requested id against that list, and SendPrompt
 * runs each request in its own session registered with activeProcesses_. The current model and
 * modelListCache_ are shared between these paths: adoptModel clears the cache when the model
 * changes, and ListModels fills it again.
 */
#include "services/gemini/gemini_service.h"

#include <algorithm>

#include "internal/runtime/quote.h"
#include "services/harness/acp_tool.h"
#include "services/harness/permission.h"
#include "services/harness/tool_version.h"
#include "internal/runtime/mutex.h"

namespace wexlam::gemini {

namespace {

constexpr const char* kHarnessName = "Gemini";
// The request id under which model-listing sessions are opened.
constexpr const char* kListModelsRequestID = "list-models";

std::string Trimmed(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

}  // namespace

// For example " gemini-2.5-pro " gives {"--model", "gemini-2.5-pro", "--approval-mode", "yolo",
// "--acp"}. A blank model leaves out both "--model" and its value.
std::vector<std::string> acpArgs(std::string_view model) {
  std::vector<std::string> args;
  if (std::string m = Trimmed(model); !m.empty()) {
    args.emplace_back("--model");
    args.push_back(std::move(m));
  }
  args.insert(args.end(), {"--approval-mode", "yolo", "--acp"});
  return args;
}

GeminiService::GeminiService(runtime::LoggerPtr logger, process::Application application, harness::RunnerPtr runner,
                             acp::AcpClient acpClient, std::string initialModel, harness::ModelListCache::NowFunc now)
    : ACPAdapter(std::move(logger), std::move(application), std::move(runner), std::move(acpClient), kHarnessName,
                 &acpArgs, std::move(initialModel), std::move(now)) {}

runtime::Result<std::shared_ptr<GeminiService>> NewGeminiService(runtime::LoggerPtr logger, harness::RunnerPtr runner,
                                                                 acp::AcpClient acpClient) {
  // "gemini" is the default executable name, GEMINI_PATH can override it, and GEMINI_MODEL gives
  // the initial model.
  return harness::NewACPAdapter<GeminiService>(std::move(logger), std::move(runner), std::move(acpClient), "gemini",
                                          "GEMINI_PATH", "GEMINI_MODEL");
}

harness::Factory NewFactory() { return harness::ACPFactory(&NewGeminiService); }

void GeminiService::adoptModel(std::string_view modelID) {
  // The cache is cleared only when setCurrentModel returns true and the id is not blank, so that
  // the next listing is read under the new model.
  if (setCurrentModel(modelID) && !runtime::TrimSpace(modelID).empty()) modelListCache_.Clear();
}

runtime::Result<bool> GeminiService::Update() {
  return runtime::Fail(runtime::NewError("gemini harness update is not supported"));
}

runtime::Result<acp::NewSessionResponse> GeminiService::describeModels(const runtime::Context& parent) const {
  // Bounded, and bound to the caller: the child ends with the call, with the
  // caller's context (the request's session) or at the time limit,
  // whichever comes first.
  auto session = openSession(parent, kListModelsRequestID, CurrentModel(), modelListTimeout_);
  // A deadline is reworded as a model-listing timeout only when the caller's own context has not
  // failed. A cancellation or deadline from the caller passes through unchanged.
  if (!session) {
    const runtime::Error& err = session.error();
    if (!parent.Err() && runtime::Is(err, runtime::ErrDeadlineExceeded)) {
      return runtime::Fail(runtime::Wrapf(err, "gemini CLI did not report its models within {}s: {}",
                                          std::chrono::duration_cast<std::chrono::seconds>(modelListTimeout_).count(),
                                          err.Message()));
    }
    return runtime::Fail(err);
  }
  return session;
}

runtime::Result<harness::ModelList> GeminiService::ListModels(const runtime::Context& ctx) {
  // A cache hit returns the cached models paired with whatever the current model is now.
  if (auto cached = modelListCache_.Get()) return harness::ModelList{std::move(*cached), CurrentModel()};

  auto session = describeModels(ctx);
  if (!session) return runtime::Fail(session.error());

  harness::ModelList out;
  // A session that reports no models gives an empty list, and that empty list is still cached.
  if (session->models) {
    for (const acp::SessionModel& m : session->models->availableModels) {
      std::string id = Trimmed(m.modelId);
      if (id.empty()) continue;
      std::string name = Trimmed(m.name);
      // A model with a blank name is shown under its id.
      out.Models.push_back(harness::ModelInfo{id, name.empty() ? id : name});
    }
    if (std::string current = Trimmed(session->models->currentModelId); !current.empty()) {
      // The tool's reported current model is adopted. If that clears the cache, the Set below
      // fills it again with this same list.
      adoptModel(current);
    }
  }
  out.CurrentModel = CurrentModel();
  modelListCache_.Set(out.Models);
  return out;
}

runtime::Result<std::string> GeminiService::SetModel(const runtime::Context& ctx, std::string_view modelID) {
  std::string id = Trimmed(modelID);
  if (id.empty()) return runtime::Fail(runtime::NewError("model ID cannot be empty"));
  auto listed = ListModels(ctx);
  if (!listed) return runtime::Fail(listed.error());
  const auto& models = listed->Models;
  // An empty list accepts any non-blank id. Otherwise the trimmed id must equal a listed id after
  // that id is trimmed too.
  bool known = models.empty() || std::any_of(models.begin(), models.end(), [&](const harness::ModelInfo& m) {
                 return Trimmed(m.ID) == id;
               });
  if (!known) return runtime::Fail(runtime::Errorf("model {} is not available", runtime::Quote(id)));
  adoptModel(id);
  return id;
}

runtime::Status GeminiService::SendPrompt(const runtime::Context& ctx, std::string_view requestID,
                                          std::string_view workingDir, std::string_view prompt,
                                          const std::optional<std::string>& modelID,
                                          const harness::ChunkCallback& onChunk) {
  std::string model;
  // A model given but blank is an error, while a missing one falls back to the current model.
  if (modelID) {
    model = Trimmed(*modelID);
    if (model.empty()) return runtime::Fail(runtime::NewError("model ID cannot be empty"));
  } else {
    model = CurrentModel();
  }
  // The prompt is registered under requestID, and its context (not ctx) governs the session.
  auto active = activeProcesses_.Start(ctx, std::string(requestID));
  const runtime::Context& promptCtx = active->Context();
  return withACPClient(promptCtx, std::string(requestID), model, [&](const acp::AcpClient& client) {
    auto answer = harness::RunPromptSession(promptCtx, client, workingDir, prompt, onChunk);
    if (!answer) return runtime::Status(runtime::Fail(answer.error()));
    return runtime::Ok();
  });
}

}  // namespace wexlam::gemini
