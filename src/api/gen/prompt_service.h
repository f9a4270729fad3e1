// PromptService: The chat with the harness: prompts, cancellation and models.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "internal/jsonrpc/registry.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"

namespace wexlam::apigen {

namespace v1 = wexlam::dev::agent::v1;

class PromptServiceServer {
 public:
  virtual ~PromptServiceServer() = default;

  virtual runtime::Result<v1::GetChatSessionStateResponse> GetChatSessionState(
      const runtime::Context& ctx, const google::protobuf::Empty& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> ResetChatSession(
      const runtime::Context& ctx, const google::protobuf::Empty& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> SendPrompt(
      const runtime::Context& ctx, const v1::PromptRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> CancelOperation(
      const runtime::Context& ctx, const v1::CancelOperationRequest& request) = 0;
  virtual runtime::Result<v1::ListModelsResponse> ListModels(
      const runtime::Context& ctx, const v1::ListModelsRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> SetModel(
      const runtime::Context& ctx, const v1::SetModelRequest& request) = 0;
};

// Registers the PromptService methods with `registry`, each calling `impl`, which
// must outlive the registry. Aborts when either is null.
void RegisterPromptServiceJSONRPCHandlers(jsonrpc::Registry* registry, PromptServiceServer* impl);

}  // namespace wexlam::apigen
