// PromptService methods of the chat: all handed to the prompt coordinator.
// The model methods live with the harness methods.
#include "api/handlers/wexlam_dev_service.h"

namespace wexlam::handlers {

runtime::Result<v1::GetChatSessionStateResponse> WexlamDevService::GetChatSessionState(
    const runtime::Context&, const google::protobuf::Empty&) {
  // Passes the instance id that was fixed when this service was built, so every snapshot from one
  // service carries the same id.
  return promptSession_->Snapshot(backendInstanceID_);
}

runtime::Result<google::protobuf::Empty> WexlamDevService::ResetChatSession(const runtime::Context&,
                                                                            const google::protobuf::Empty&) {
  // Reset cannot fail here: the call always returns Empty.
  promptSession_->Reset();
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::SendPrompt(const runtime::Context& ctx,
                                                                      const v1::PromptRequest& req) {
  // Errors from the coordinator are passed through, and the handler adds its method label.
  if (auto st = promptSession_->SendPrompt(ctx, req); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::CancelOperation(const runtime::Context&,
                                                                           const v1::CancelOperationRequest& req) {
  // Always succeeds, whether or not the request id matches an operation in progress.
  promptSession_->Cancel(req.request_id());
  return google::protobuf::Empty();
}

}  // namespace wexlam::handlers
