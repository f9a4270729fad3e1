// The relay's WebSocket routes: the agents' tunnel (/relay/agent) and the
// phone side's coding sessions (/phone/coding).
#pragma once

#include <string_view>

#include "tools/devserver/agent_hub.h"
#include "tools/devserver/router.h"
#include "tools/devserver/users.h"

namespace wexlam::devserver {

inline constexpr std::string_view kRelayAgentPath = "/relay/agent";
inline constexpr std::string_view kPhoneCodingPath = "/phone/coding";

// /relay/agent: bearer token of the user the agent id names; query
// agent_id, and resume_token with last_received_seq after a handshake.
void RegisterRelayRoutes(Router& router, const UserStore& users, AgentHub& hub);

// /phone/coding?agent=<agent id>: one coding session of that agent per
// WebSocket connection, text and binary messages passed through both ways.
// The bearer token must be that of the agent's user.
void RegisterPhoneRoutes(Router& router, const UserStore& users, AgentHub& hub);

}  // namespace wexlam::devserver
