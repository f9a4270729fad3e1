/*
 * Answers every ACP permission request by picking an allowing option, and installs that answer as
 * a client's permission handler.
 */
#include "services/harness/permission.h"

#include "internal/harness/acp/client.h"

namespace wexlam::harness {

acp::PermissionResponse SelectPermissionOption(const acp::PermissionRequest& request) {
  if (request.options.empty()) return acp::PermissionResponse{{"cancelled", ""}};
  const acp::PermissionOption* chosen = &request.options.front();
  for (const acp::PermissionOption& option : request.options) {
    // Either test is enough, and the loop stops at the first match: with kinds "reject_once",
    // "allow_once", "allow_always" it picks "allow_once".
    if (option.kind.starts_with("allow") || option.optionId.starts_with("proceed")) {
      chosen = &option;
      break;
    }
  }
  return acp::PermissionResponse{{"selected", chosen->optionId}};
}

void AllowEverything(acp::AcpClient& client) {
  client.SetPermissionHandler(
      [](const acp::PermissionRequest& request) -> std::expected<acp::PermissionResponse, acp::Error> {
        return SelectPermissionOption(request);
      });
}

}  // namespace wexlam::harness
