// The answer every ACP adapter gives to the tool's permission requests.
#pragma once

#include "internal/harness/acp/client.h"

namespace wexlam::harness {

// The first option whose kind begins with "allow" or whose id begins with
// "proceed", else the first option, as the outcome "selected"; with no
// options, the outcome "cancelled". The tools ask although they run with
// automatic approvals, and the agent has no one to ask.
acp::PermissionResponse SelectPermissionOption(const acp::PermissionRequest& request);

// Installs SelectPermissionOption as `client`'s permission handler.
void AllowEverything(acp::AcpClient& client);

}  // namespace wexlam::harness
