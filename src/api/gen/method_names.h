// The JSON-RPC method and notification names of the API. Schema methods are
// named "wexlam.dev.agent.v1.<Service>/<Method>".
#pragma once

#include <string_view>

namespace wexlam::apigen {

// The WorkspaceService names; each one is the full service name, a slash, then the method name, so
// the part after the slash must stay identical to the member name it is paired with.
inline constexpr std::string_view kWorkspaceServiceSetWorkingDirectoryMethod =
    "wexlam.dev.agent.v1.WorkspaceService/SetWorkingDirectory";
inline constexpr std::string_view kWorkspaceServiceGetWorkingDirectoryMethod =
    "wexlam.dev.agent.v1.WorkspaceService/GetWorkingDirectory";
inline constexpr std::string_view kWorkspaceServiceListDirectoryMethod =
    "wexlam.dev.agent.v1.WorkspaceService/ListDirectory";
// Shorter names fit on one line, but they follow the same pattern as the wrapped ones.
inline constexpr std::string_view kWorkspaceServiceReadFileMethod = "wexlam.dev.agent.v1.WorkspaceService/ReadFile";
inline constexpr std::string_view kWorkspaceServiceWriteFileMethod = "wexlam.dev.agent.v1.WorkspaceService/WriteFile";
inline constexpr std::string_view kWorkspaceServiceCreateDirectoryMethod =
    "wexlam.dev.agent.v1.WorkspaceService/CreateDirectory";

// The GitService names; RegisterGitServiceJSONRPCHandlers binds these five to the GitServiceServer
// members of the same method name, in this order.
inline constexpr std::string_view kGitServiceGetGitDiffMethod = "wexlam.dev.agent.v1.GitService/GetGitDiff";
inline constexpr std::string_view kGitServiceGetGitWorktreeStatsMethod =
    "wexlam.dev.agent.v1.GitService/GetGitWorktreeStats";
inline constexpr std::string_view kGitServiceApplyGitPatchMethod = "wexlam.dev.agent.v1.GitService/ApplyGitPatch";
inline constexpr std::string_view kGitServiceStageGitFilesMethod = "wexlam.dev.agent.v1.GitService/StageGitFiles";
inline constexpr std::string_view kGitServiceUnstageGitFilesMethod = "wexlam.dev.agent.v1.GitService/UnstageGitFiles";

// The PromptService names; RegisterPromptServiceJSONRPCHandlers registers all six, so renaming one
// here changes the name a client must send.
inline constexpr std::string_view kPromptServiceGetChatSessionStateMethod =
    "wexlam.dev.agent.v1.PromptService/GetChatSessionState";
inline constexpr std::string_view kPromptServiceResetChatSessionMethod =
    "wexlam.dev.agent.v1.PromptService/ResetChatSession";
inline constexpr std::string_view kPromptServiceSendPromptMethod = "wexlam.dev.agent.v1.PromptService/SendPrompt";
inline constexpr std::string_view kPromptServiceCancelOperationMethod =
    "wexlam.dev.agent.v1.PromptService/CancelOperation";
inline constexpr std::string_view kPromptServiceListModelsMethod = "wexlam.dev.agent.v1.PromptService/ListModels";
inline constexpr std::string_view kPromptServiceSetModelMethod = "wexlam.dev.agent.v1.PromptService/SetModel";

// The HarnessService names, bound by RegisterHarnessServiceJSONRPCHandlers to GetHarnessVersion
// and UpdateHarness.
inline constexpr std::string_view kHarnessServiceGetHarnessVersionMethod =
    "wexlam.dev.agent.v1.HarnessService/GetHarnessVersion";
inline constexpr std::string_view kHarnessServiceUpdateHarnessMethod =
    "wexlam.dev.agent.v1.HarnessService/UpdateHarness";

// The PortForwardService names; the upsert method answers with the stored v1::PortForward itself.
inline constexpr std::string_view kPortForwardServiceListPortForwardsMethod =
    "wexlam.dev.agent.v1.PortForwardService/ListPortForwards";
inline constexpr std::string_view kPortForwardServiceUpsertPortForwardMethod =
    "wexlam.dev.agent.v1.PortForwardService/UpsertPortForward";
inline constexpr std::string_view kPortForwardServiceDeletePortForwardMethod =
    "wexlam.dev.agent.v1.PortForwardService/DeletePortForward";

// The TerminalService names; all six are passed to RegisterTerminalServiceJSONRPCHandlers.
inline constexpr std::string_view kTerminalServiceGetTerminalStateMethod =
    "wexlam.dev.agent.v1.TerminalService/GetTerminalState";
inline constexpr std::string_view kTerminalServiceOpenTerminalTabMethod =
    "wexlam.dev.agent.v1.TerminalService/OpenTerminalTab";
inline constexpr std::string_view kTerminalServiceSelectTerminalTabMethod =
    "wexlam.dev.agent.v1.TerminalService/SelectTerminalTab";
inline constexpr std::string_view kTerminalServiceClearTerminalTabMethod =
    "wexlam.dev.agent.v1.TerminalService/ClearTerminalTab";
inline constexpr std::string_view kTerminalServiceResizeTerminalTabMethod =
    "wexlam.dev.agent.v1.TerminalService/ResizeTerminalTab";
inline constexpr std::string_view kTerminalServiceCloseTerminalTabMethod =
    "wexlam.dev.agent.v1.TerminalService/CloseTerminalTab";

// The only HttpClientService name, registered by RegisterHttpClientServiceJSONRPCHandlers.
inline constexpr std::string_view kHttpClientServiceExecuteHttpRequestMethod =
    "wexlam.dev.agent.v1.HttpClientService/ExecuteHttpRequest";

// The one method outside the schema: work-tree statistics as a
// google.protobuf.Struct; its params are ignored.
inline constexpr std::string_view kGetGitStatsMethod = "wexlamdev.getGitStats";

// Notifications pushed by the agent.
inline constexpr std::string_view kPromptDeltaNotification = "wexlam/promptDelta";      // PromptNotification
// Notification names start with "wexlam/" rather than the dotted schema prefix, so they cannot
// equal any method name above.
inline constexpr std::string_view kTerminalStateNotification = "wexlam/terminalState";  // TerminalStateUpdate

}  // namespace wexlam::apigen
