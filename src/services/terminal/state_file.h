// The terminal state file: the tabs, the selected tab and the state version,
// one compact JSON object, so that tabs come back after a restart.
//
//   {"activeTabId":"terminal-1","tabs":[{"id":"terminal-1",
//    "sessionId":"terminal-session-2","title":"Terminal 1",
//    "workingDirectory":"/src","status":"TERMINAL_TAB_STATUS_OPEN",
//    "columns":80,"rows":24,"recentOutput":"<base64>"}],"version":17...}
//
// Keys with empty or zero values are left out. The file can hold secrets
// printed in a shell: it is written readable by its owner only, in a
// directory only its owner may enter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/terminal.pb.h"

namespace wexlam::terminal {

namespace v1 = wexlam::dev::agent::v1;

// No snapshot (and no error) for a blank path, a missing file or a file
// holding only white space; an error for an unreadable file or bad JSON.
runtime::Result<std::optional<v1::GetTerminalStateResponse>> LoadTerminalStateSnapshot(std::string_view path);

// The file's text for `snapshot`.
std::string MarshalTerminalStateSnapshot(const v1::GetTerminalStateResponse& snapshot);

// Replaces the file atomically (0600, directory 0700, no symbolic link
// followed). A blank path or no snapshot writes nothing and succeeds.
runtime::Status WriteTerminalStateSnapshot(std::string_view path, const v1::GetTerminalStateResponse* snapshot);

// Blank or unknown text: OPEN; an enumerator name: that enumerator.
v1::TerminalTabStatus ParseTerminalTabStatus(std::string_view text);

}  // namespace wexlam::terminal
