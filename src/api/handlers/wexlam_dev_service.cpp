/*
 * Builds the agent service and holds its shared state: the working directory behind a mutex, the
 * harness map, the prompt coordinator and the terminal manager. The coordinator is given callbacks
 * that capture this object, and it uses them to read and set the working directory and to resolve
 * harnesses. Those callbacks hold a raw this, so the coordinator must not outlive the service.
 * CurrentWorkingDir and SetCurrentWorkingDir are the only paths to the directory string, and both
 * take the lock.
 */
#include "api/handlers/wexlam_dev_service.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "api/gen/method_names.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/mutex.h"

namespace wexlam::handlers {

std::string NewBackendInstanceID() {
  unsigned char bytes[4];
  // If the random source fails, the id falls back to the fixed text "unknown". Otherwise the four
  // bytes become eight hex digits, so 0x0a 0xff 0x00 0x12 gives "0aff0012".
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "unknown";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

WexlamDevService::WexlamDevService(runtime::LoggerPtr logger, WexlamDevDependencies deps, std::string workingDir,
                                   std::string chatStateFile, std::string terminalStateFile)
    : logger_(std::move(logger)),
      deps_(std::move(deps)),
      backendInstanceID_(NewBackendInstanceID()),
      chatStateFile_(std::move(chatStateFile)),
      terminalStateFile_(std::move(terminalStateFile)) {
  auto abs = runtime::AbsPath(workingDir);
  // If the path cannot be made absolute, the given path is used as it stands.
  workspaceRoot_ = abs ? *abs : workingDir;
  currentWorkingDir_ = workspaceRoot_;
  chat::PromptNotificationSink promptSink;
  // With no notifier, the sink stays empty and prompt notifications have nowhere to go.
  if (deps_.Notifier != nullptr) {
    promptSink = [notifier = deps_.Notifier](const v1::PromptNotification& n) {
      return notifier->Notify(runtime::Background(), apigen::kPromptDeltaNotification, n);
    };
  }
  promptSession_ = std::make_unique<chat::PromptSessionCoordinator>(
      logger_, std::move(promptSink), chatStateFile_, [this] { return CurrentWorkingDir(); },
      [this](std::string dir) { SetCurrentWorkingDir(std::move(dir)); },
      [this](v1::Harness requested) { return ResolveHarness(requested); });
  // The notifier's live path carries terminal output, when it has one.
  auto* live = dynamic_cast<core::LiveJSONSender*>(deps_.Notifier);
  // live is null when the notifier is not a LiveJSONSender, and the manager receives it either
  // way.
  terminalManager_ = terminal::NewTerminalManager(logger_, deps_.Notifier, live, workspaceRoot_, terminalStateFile_);
  terminalManager_->EnsureInitialized(workspaceRoot_);
}

std::string WexlamDevService::CurrentWorkingDir() const {
  // Returns a copy made under the lock, so the caller never holds a reference into the guarded
  // string.
  runtime::LockGuard lock(cwdMu_);
  return currentWorkingDir_;
}

void WexlamDevService::SetCurrentWorkingDir(std::string dir) {
  runtime::LockGuard lock(cwdMu_);
  currentWorkingDir_ = std::move(dir);
}

runtime::Result<std::pair<v1::Harness, harness::ServicePtr>> WexlamDevService::ResolveHarness(
    v1::Harness requested) const {
  // HARNESS_UNSPECIFIED picks the map's first entry. If the map is empty, it falls through to
  // find, which fails with ErrUnsupportedHarness.
  if (requested == v1::HARNESS_UNSPECIFIED && !deps_.Harnesses.empty()) {
    const auto& [value, service] = *deps_.Harnesses.begin();
    return std::make_pair(value, service);
  }
  auto it = deps_.Harnesses.find(requested);
  if (it == deps_.Harnesses.end()) return runtime::Fail(harness::ErrUnsupportedHarness);
  return std::make_pair(it->first, it->second);
}


}  // namespace wexlam::handlers
