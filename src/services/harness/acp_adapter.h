// The part the ACP adapters (Copilot, Cursor, Gemini) share: the tool and
// its process runner, the ACP client that answers every permission request
// with the first "allow" option, the prompts in flight (for Cancel), the
// current model and the brief cache of the tool's model list. An adapter
// adds its command line (`acpArgs`), its model listing and its prompts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/mutex.h"
#include "internal/harness/acp/client.h"
#include "internal/process/application.h"
#include "internal/runtime/env.h"
#include "services/harness/acp_session.h"
#include "services/harness/acp_tool.h"
#include "services/harness/active_prompts.h"
#include "services/harness/model_cache.h"
#include "services/harness/service.h"

namespace wexlam::harness {

class ACPAdapter : public Service {
 public:
  // The tool's ACP command line for a model (blank: the tool's own default).
  using ArgsFunc = std::vector<std::string> (*)(std::string_view model);

  // `harnessName` names the tool in logs and errors ("Gemini"); `acpClient`
  // gets the adapter's permission handler; `initialModel` is kept trimmed.
  ACPAdapter(runtime::LoggerPtr logger, process::Application application, RunnerPtr runner, acp::AcpClient acpClient,
             const char* harnessName, ArgsFunc acpArgs, std::string initialModel, ModelListCache::NowFunc now);

  // Ends the prompt with this request id, if one runs.
  void Cancel(std::string_view requestID) override;
  // What the tool's --version prints.
  runtime::Result<std::string> Version() override;

  std::string CurrentModel() const;

 protected:
  // Makes modelID (trimmed) the current model; false when it already was.
  bool setCurrentModel(std::string_view modelID);

  // Runs the tool in ACP mode with `model` and calls `callback` with the
  // client bound to it (see RunACPClient).
  runtime::Status withACPClient(const runtime::Context& ctx, const std::string& requestID, const std::string& model,
                                const ACPCallback& callback) const;
  // Runs the tool with `model` only to open a session and returns what it
  // reported (see OpenSession).
  runtime::Result<acp::NewSessionResponse> openSession(const runtime::Context& ctx, const std::string& requestID,
                                                       const std::string& model,
                                                       runtime::Clock::duration timeout = kSessionOpenTimeout) const;

  const runtime::LoggerPtr logger_;
  const process::Application application_;
  const RunnerPtr processRunner_;
  ActivePrompts activeProcesses_;
  const acp::AcpClient acp_;
  ModelListCache modelListCache_;

 private:
  const char* const harnessName_;
  const ArgsFunc acpArgs_;
  mutable runtime::SharedMutex modelMu_;
  std::string currentModel_ GUARDED_BY(modelMu_);
};

// Finds the tool (`tool`, or the path in the variable `pathVar`) and builds
// the adapter; its current model starts as the variable `modelVar`, trimmed.
template <class Adapter>
runtime::Result<std::shared_ptr<Adapter>> NewACPAdapter(runtime::LoggerPtr logger, RunnerPtr runner,
                                                        acp::AcpClient acpClient, const char* tool,
                                                        const char* pathVar, const char* modelVar) {
  auto app = FindTool(tool, pathVar);
  if (!app) return runtime::Fail(app.error());
  return std::make_shared<Adapter>(std::move(logger), std::move(*app), std::move(runner), std::move(acpClient),
                                   runtime::EnvTrimmed(modelVar));
}

}  // namespace wexlam::harness
