/*
 * Binds the six PromptService methods into a JSON-RPC registry, each schema name from
 * method_names.h paired through detail::Unary with the PromptServiceServer member that serves it.
 */
#include "api/gen/prompt_service.h"

#include "api/gen/method_names.h"
#include "api/gen/unary_handler.h"

namespace wexlam::apigen {

void RegisterPromptServiceJSONRPCHandlers(jsonrpc::Registry* registry, PromptServiceServer* impl) {
  using S = PromptServiceServer;
  using detail::Unary;
  // Each Unary names one method and one member, and the two must match.
  detail::RegisterService("RegisterPromptServiceJSONRPCHandlers", registry, impl,
      Unary(kPromptServiceGetChatSessionStateMethod, &S::GetChatSessionState),
      Unary(kPromptServiceResetChatSessionMethod, &S::ResetChatSession),
      Unary(kPromptServiceSendPromptMethod, &S::SendPrompt),
      Unary(kPromptServiceCancelOperationMethod, &S::CancelOperation),
      Unary(kPromptServiceListModelsMethod, &S::ListModels),
      Unary(kPromptServiceSetModelMethod, &S::SetModel));
}

}  // namespace wexlam::apigen
