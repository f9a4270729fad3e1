// The agent service: implements the API methods of every service except the
// HTTP client service. It owns the workspace root, the current working
// directory and the backend instance id; most methods only translate
// between API messages and the module that does the work.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/gen/apigen.h"
#include "core/session_connection.h"
#include "internal/jsonrpc/notifier.h"
#include "internal/jsonrpc/registry.h"
#include "internal/runtime/log.h"
#include "services/chat/coordinator.h"
#include "services/fs/fs_service.h"
#include "services/harness/service.h"
#include "services/portforward/manager.h"
#include "services/terminal/manager.h"
#include "internal/runtime/mutex.h"

namespace wexlam::handlers {

namespace v1 = wexlam::dev::agent::v1;

// Collaborators handed to the service and kept in deps_; the pointers are plain members with no
// ownership in this struct, so what they point to must outlive the service.
struct WexlamDevDependencies {
  // Exactly the selected harness, under its enumeration value.
  std::map<v1::Harness, harness::ServicePtr> Harnesses;
  // Every file method dereferences this without a null test, so it must be set before any of them
  // runs.
  const fs::IFSService* FS = nullptr;
  jsonrpc::Notifier* Notifier = nullptr;
  portforward::PortForwardManager* PortForwards = nullptr;
};

// One object serves six generated API interfaces, so all of them share one working directory,
// terminal manager and prompt coordinator; it also takes terminal input as a
// core::TerminalInputWriter.
class WexlamDevService final : public apigen::WorkspaceServiceServer,
                               public apigen::GitServiceServer,
                               public apigen::PromptServiceServer,
                               public apigen::HarnessServiceServer,
                               public apigen::PortForwardServiceServer,
                               public apigen::TerminalServiceServer,
                               public core::TerminalInputWriter {
 public:
  WexlamDevService(runtime::LoggerPtr logger, WexlamDevDependencies deps, std::string workingDir,
                   std::string chatStateFile, std::string terminalStateFile);

  // Returns a reference into the service, valid only while the service lives.
  const std::string& BackendInstanceID() const { return backendInstanceID_; }
  // The base that SetWorkingDirectory resolves its path against; the file methods resolve against
  // the current working directory instead.
  const std::string& WorkspaceRoot() const { return workspaceRoot_; }
  // Returns a copy taken under cwdMu_: another request may change the directory at any time, and a
  // reference would outlive the lock.
  std::string CurrentWorkingDir() const;
  // SetWorkingDirectory calls this only after the path resolved without error; file requests that
  // start afterwards resolve against the new value.
  void SetCurrentWorkingDir(std::string dir);

  // The selected harness for `requested` (HARNESS_UNSPECIFIED: the selected
  // one); ErrUnsupportedHarness for any other harness.
  runtime::Result<std::pair<v1::Harness, harness::ServicePtr>> ResolveHarness(v1::Harness requested) const;

  // The chat and its prompts.
  chat::PromptSessionCoordinator& PromptSession() { return *promptSession_; }

  // The terminal tabs.
  terminal::TerminalManager& Terminals() { return *terminalManager_; }
  // Writes the final terminal state and ends every shell (shutdown).
  void CloseTerminals();

  // WorkspaceService
  runtime::Result<google::protobuf::Empty> SetWorkingDirectory(const runtime::Context&,
                                                               const v1::SetWorkingDirectoryRequest&) override;
  // Reports the directory as stored after resolution against the workspace root, not the raw path
  // the setter was sent.
  runtime::Result<v1::GetWorkingDirectoryResponse> GetWorkingDirectory(const runtime::Context&,
                                                                       const google::protobuf::Empty&) override;
  // A blank path lists the current working directory; each entry carries the joined path as well
  // as the bare name.
  runtime::Result<v1::ListDirectoryResponse> ListDirectory(const runtime::Context&,
                                                           const v1::ListDirectoryRequest&) override;
  // The response echoes the path as the request gave it, while the content is read from the
  // resolved path.
  runtime::Result<v1::ReadFileResponse> ReadFile(const runtime::Context&, const v1::ReadFileRequest&) override;
  // Hands the content to the file-system service and answers Empty on success.
  runtime::Result<google::protobuf::Empty> WriteFile(const runtime::Context&, const v1::WriteFileRequest&) override;
  runtime::Result<google::protobuf::Empty> CreateDirectory(const runtime::Context&,
                                                           const v1::CreateDirectoryRequest&) override;

  // GitService
  runtime::Result<v1::GetGitDiffResponse> GetGitDiff(const runtime::Context&, const google::protobuf::Empty&) override;
  runtime::Result<v1::GetGitWorktreeStatsResponse> GetGitWorktreeStats(const runtime::Context&,
                                                                       const google::protobuf::Empty&) override;
  runtime::Result<google::protobuf::Empty> ApplyGitPatch(const runtime::Context&,
                                                         const v1::ApplyGitPatchRequest&) override;
  runtime::Result<google::protobuf::Empty> StageGitFiles(const runtime::Context&, const v1::GitFilesRequest&) override;
  runtime::Result<google::protobuf::Empty> UnstageGitFiles(const runtime::Context&,
                                                           const v1::GitFilesRequest&) override;
  // "wexlamdev.getGitStats": the work-tree statistics as a Struct whose keys
  // are the statistics record's field names; params are ignored.
  jsonrpc::HandlerResult GetGitStats(const runtime::Context&);

  // PromptService
  runtime::Result<v1::GetChatSessionStateResponse> GetChatSessionState(const runtime::Context&,
                                                                       const google::protobuf::Empty&) override;
  runtime::Result<google::protobuf::Empty> ResetChatSession(const runtime::Context&,
                                                            const google::protobuf::Empty&) override;
  runtime::Result<google::protobuf::Empty> SendPrompt(const runtime::Context&, const v1::PromptRequest&) override;
  runtime::Result<google::protobuf::Empty> CancelOperation(const runtime::Context&,
                                                           const v1::CancelOperationRequest&) override;
  runtime::Result<v1::ListModelsResponse> ListModels(const runtime::Context&, const v1::ListModelsRequest&) override;
  runtime::Result<google::protobuf::Empty> SetModel(const runtime::Context&, const v1::SetModelRequest&) override;

  // HarnessService
  runtime::Result<v1::GetHarnessVersionResponse> GetHarnessVersion(const runtime::Context&,
                                                                   const v1::GetHarnessVersionRequest&) override;
  runtime::Result<v1::UpdateHarnessResponse> UpdateHarness(const runtime::Context&,
                                                           const v1::UpdateHarnessRequest&) override;

  // PortForwardService
  runtime::Result<v1::ListPortForwardsResponse> ListPortForwards(const runtime::Context&,
                                                                 const google::protobuf::Empty&) override;
  runtime::Result<v1::PortForward> UpsertPortForward(const runtime::Context&,
                                                     const v1::UpsertPortForwardRequest&) override;
  runtime::Result<google::protobuf::Empty> DeletePortForward(const runtime::Context&,
                                                             const v1::DeletePortForwardRequest&) override;

  // TerminalService
  runtime::Result<v1::GetTerminalStateResponse> GetTerminalState(const runtime::Context&,
                                                                 const v1::GetTerminalStateRequest&) override;
  runtime::Result<v1::TerminalTab> OpenTerminalTab(const runtime::Context&, const v1::OpenTerminalTabRequest&) override;
  runtime::Result<google::protobuf::Empty> SelectTerminalTab(const runtime::Context&,
                                                             const v1::SelectTerminalTabRequest&) override;
  runtime::Result<google::protobuf::Empty> ClearTerminalTab(const runtime::Context&,
                                                            const v1::ClearTerminalTabRequest&) override;
  runtime::Result<google::protobuf::Empty> ResizeTerminalTab(const runtime::Context&,
                                                             const v1::ResizeTerminalTabRequest&) override;
  runtime::Result<google::protobuf::Empty> CloseTerminalTab(const runtime::Context&,
                                                            const v1::CloseTerminalTabRequest&) override;

  // TerminalInputWriter
  runtime::Status WriteTerminalInput(const runtime::Context& ctx, std::string_view sessionID,
                                     std::string_view data) override;

 private:
  // Resolves a file method's path against the current working directory
  // (blank: the directory itself; no containment test).
  runtime::Result<std::string> ResolveRequestPath(std::string_view path) const;

  runtime::LoggerPtr logger_;
  // Owns the harness map by value; the pointers inside it stay plain and non-owning.
  WexlamDevDependencies deps_;
  // Fixed after construction: the class offers no setter for it.
  std::string workspaceRoot_;
  std::string backendInstanceID_;
  std::string chatStateFile_;
  std::string terminalStateFile_;
  // Mutable so that the const CurrentWorkingDir and ResolveRequestPath can lock it.
  mutable runtime::Mutex cwdMu_;
  // The GUARDED_BY annotation lets the thread-safety analysis reject any access made without
  // cwdMu_ held.
  std::string currentWorkingDir_ GUARDED_BY(cwdMu_);
  // Declared before promptSession_, so it is destroyed after it, since members are destroyed in
  // reverse declaration order; the prompt tasks are joined while the terminals still exist.
  std::unique_ptr<terminal::TerminalManager> terminalManager_;
  // Last: its prompt tasks read the working directory until they are joined.
  std::unique_ptr<chat::PromptSessionCoordinator> promptSession_;
};

// Eight lower-case hex digits from four random bytes, or "unknown".
std::string NewBackendInstanceID();

}  // namespace wexlam::handlers
