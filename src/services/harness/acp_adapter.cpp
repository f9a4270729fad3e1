/*
 * Holds the state that the ACP harness adapters share and passes each run to RunACPClient or
 * OpenSession. The constructor installs the permission handler on the ACP client and trims the
 * initial model. Every run uses the tool's path and the command line that acpArgs_ builds for the
 * model of that call. The current model is read under a shared lock and replaced under an
 * exclusive one, so readers can run together while setCurrentModel excludes them.
 */
#include "services/harness/acp_adapter.h"

#include <mutex>

#include "internal/runtime/quote.h"
#include "services/harness/permission.h"
#include "services/harness/tool_version.h"

namespace wexlam::harness {

// A null logger is replaced by a default one, so logger_ is never null in later calls.
ACPAdapter::ACPAdapter(runtime::LoggerPtr logger, process::Application application, RunnerPtr runner,
                       acp::AcpClient acpClient, const char* harnessName, ArgsFunc acpArgs, std::string initialModel,
                       ModelListCache::NowFunc now)
    : logger_(logger ? std::move(logger) : std::make_shared<const runtime::Logger>()),
      application_(std::move(application)),
      processRunner_(std::move(runner)),
      acp_([&] {
        // The lambda installs the handler on the argument before it is moved into acp_, which is
        // const and cannot be changed afterwards.
        AllowEverything(acpClient);
        return std::move(acpClient);
      }()),
      modelListCache_(std::move(now)),
      harnessName_(harnessName),
      acpArgs_(acpArgs),
      currentModel_(runtime::TrimSpace(initialModel)) {}

void ACPAdapter::Cancel(std::string_view requestID) { activeProcesses_.Cancel(requestID); }

runtime::Result<std::string> ACPAdapter::Version() { return ToolVersion(*processRunner_, application_.Path); }

std::string ACPAdapter::CurrentModel() const {
  runtime::SharedLock lock(modelMu_);
  return currentModel_;
}

bool ACPAdapter::setCurrentModel(std::string_view modelID) {
  // Trimming happens before the comparison, so with current model "m" a call with " m " returns
  // false and changes nothing.
  const std::string_view model = runtime::TrimSpace(modelID);
  runtime::UniqueLock lock(modelMu_);
  if (model == currentModel_) return false;
  currentModel_ = model;
  return true;
}

runtime::Status ACPAdapter::withACPClient(const runtime::Context& ctx, const std::string& requestID,
                                          const std::string& model, const ACPCallback& callback) const {
  // acpArgs_ is called on every run, so each child gets the command line for this call's model
  // rather than for currentModel_.
  return RunACPClient(ctx, logger_, acp_, requestID, harnessName_, callback, application_.Path, acpArgs_(model));
}

runtime::Result<acp::NewSessionResponse> ACPAdapter::openSession(const runtime::Context& ctx,
                                                                 const std::string& requestID,
                                                                 const std::string& model,
                                                                 runtime::Clock::duration timeout) const {
  return OpenSession(ctx, logger_, acp_, requestID, harnessName_, application_.Path, acpArgs_(model), timeout);
}

}  // namespace wexlam::harness
