// How the tunnel names this agent and where it connects: the agent id, the
// relay WebSocket URL with its query, and the host name both use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/common.pb.h"

namespace wexlam::core {

// Reads the machine's host name (a seam for tests).
using HostnameSource = std::function<runtime::Result<std::string>()>;
runtime::Result<std::string> SystemHostname();

// The host name, or "agent" when it cannot be read or is blank.
std::string hostnameOrDefault(const HostnameSource& source = SystemHostname);

// "u<user id>-<host>-<workspace label>-<7 hex of SHA-1(abs workspace)>-<harness>",
// host and harness name passed through the path-segment sanitiser.
std::string buildRelayAgentID(int64_t userID, std::string_view workspaceDir,
                              dev::agent::v1::Harness harness,
                              const HostnameSource& hostname = SystemHostname);

// The relay WebSocket URL: the base URL with ws/wss for http/https, the path
// /relay/agent and a form query (keys sorted) of agent_id, harness,
// hostname and workspace, plus resume_token and last_received_seq when a
// token is held. Fails only when the base URL does not parse.
runtime::Result<std::string> buildRelayAgentURL(std::string_view baseURL, std::string_view agentID,
                                                std::string_view workspaceDir,
                                                dev::agent::v1::Harness harness,
                                                std::string_view resumeToken, uint64_t lastReceivedSeq,
                                                const HostnameSource& hostname = SystemHostname);

// The URL as it may be logged: a user-info password and the value of
// resume_token are replaced by "xxxxx". Text that does not parse as a URL
// is replaced as a whole, since it may hold either.
std::string redactRelayURL(std::string_view url);

// The enumeration name of a harness ("HARNESS_CLAUDE_CODE").
std::string harnessName(dev::agent::v1::Harness harness);

}  // namespace wexlam::core
