// The Gemini adapter's answer to the tool's permission requests.
#pragma once

#include "internal/harness/acp/messages.h"

namespace wexlam::gemini {

// The first option whose kind begins with "allow" or whose id begins with
// "proceed", else the first option, as the outcome "selected"; with no
// options, the outcome "cancelled". The tool asks although it runs with
// automatic approvals, and the agent has no one to ask.
acp::PermissionResponse SelectPermissionOption(const acp::PermissionRequest& request);

}  // namespace wexlam::gemini
