/*
 * Chooses the adapter's answer to a tool permission request, preferring an option that allows the
 * action.
 */
#include "services/gemini/permission.h"

namespace wexlam::gemini {

acp::PermissionResponse SelectPermissionOption(const acp::PermissionRequest& request) {
  if (request.options.empty()) return acp::PermissionResponse{{"cancelled", ""}};
  const acp::PermissionOption* chosen = &request.options.front();
  for (const acp::PermissionOption& option : request.options) {
    // The prefix checks are case-sensitive, and the first option that matches wins even if later
    // options also match.
    if (option.kind.starts_with("allow") || option.optionId.starts_with("proceed")) {
      chosen = &option;
      break;
    }
  }
  return acp::PermissionResponse{{"selected", chosen->optionId}};
}

}  // namespace wexlam::gemini
