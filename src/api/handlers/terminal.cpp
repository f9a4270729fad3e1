// TerminalService and terminal input: the terminal manager does the work.
#include "api/handlers/wexlam_dev_service.h"

namespace wexlam::handlers {

runtime::Result<v1::GetTerminalStateResponse> WexlamDevService::GetTerminalState(
    const runtime::Context&, const v1::GetTerminalStateRequest& req) {
  // The flag is inverted because the request field means exclude. With the field unset, the
  // default is false, so recent output is included.
  return terminalManager_->Snapshot(!req.exclude_recent_output());
}

runtime::Result<v1::TerminalTab> WexlamDevService::OpenTerminalTab(const runtime::Context& ctx,
                                                                   const v1::OpenTerminalTabRequest& req) {
  // The working directory is read at call time and passed to the manager, which receives the
  // request by pointer.
  return terminalManager_->OpenTab(ctx, &req, CurrentWorkingDir());
}

runtime::Result<google::protobuf::Empty> WexlamDevService::SelectTerminalTab(const runtime::Context& ctx,
                                                                             const v1::SelectTerminalTabRequest& req) {
  // Select, clear, resize and close all follow the same shape: the manager's status is checked,
  // and on failure its error is returned with an Empty success value otherwise.
  if (auto st = terminalManager_->SelectTab(ctx, req.tab_id()); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::ClearTerminalTab(const runtime::Context& ctx,
                                                                            const v1::ClearTerminalTabRequest& req) {
  if (auto st = terminalManager_->ClearTab(ctx, req.tab_id()); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::ResizeTerminalTab(const runtime::Context& ctx,
                                                                             const v1::ResizeTerminalTabRequest& req) {
  // Unlike the other tab methods, resize passes the whole request rather than just its tab id.
  if (auto st = terminalManager_->ResizeTab(ctx, &req); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::CloseTerminalTab(const runtime::Context& ctx,
                                                                            const v1::CloseTerminalTabRequest& req) {
  if (auto st = terminalManager_->CloseTab(ctx, req.tab_id()); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Status WexlamDevService::WriteTerminalInput(const runtime::Context& ctx, std::string_view sessionID,
                                                     std::string_view data) {
  // Not an API method: this is the plain Status path the terminal manager uses for raw input. The
  // container installs this service as the server's InputWriter.
  return terminalManager_->WriteInput(ctx, sessionID, data);
}

// Closes every terminal through the manager. It has no status to report and can be called at
// shutdown.
void WexlamDevService::CloseTerminals() { terminalManager_->Close(); }

}  // namespace wexlam::handlers
