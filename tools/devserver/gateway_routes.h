// The gateway endpoint: messages the agent shows at start.
//
//   GET /gateway/messages[?agent_version=..&harness=..&harness_version=..
//                          &platform=..&platform_version=..]
//     no authentication; the query is accepted and not used to filter
//     200 {"agent_messages": [{"text": "...", "severity": "info",
//                              "dismissible": true}, ...]}
//
// The messages come from an optional file of the same shape as the answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"
#include "tools/devserver/router.h"

namespace wexlam::devserver {

struct GatewayMessage {
  std::string text;
  std::string severity;  // "info" when the file gives none
  bool dismissible = false;
};

runtime::Result<std::vector<GatewayMessage>> LoadGatewayMessages(const std::string& path);
runtime::Result<std::vector<GatewayMessage>> ParseGatewayMessages(std::string_view json);

// `messages` must outlive the router.
void RegisterGatewayRoutes(Router& router, const std::vector<GatewayMessage>& messages);

}  // namespace wexlam::devserver
