// Where the per-workspace state files lie and how they are named: one chat
// session file and one terminal state file per workspace and harness. The
// two text helpers behind the names (workspace label, path-segment
// sanitiser) are shared with the relay agent id.
//
// Pure apart from reading the environment; nothing here creates a directory
// or a file (the atomic writer creates parents when it writes).
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/env.h"
#include "wexlam/dev/agent/v1/common.pb.h"

namespace wexlam::workspace {

struct StatePaths {
  std::string ChatSessionFile;
  std::string TerminalStateFile;
};

// The state path functions take an environment lookup so tests need not
// change the process environment.
using runtime::EnvLookup;
using runtime::ProcessEnv;

// The directory under which "wexlam-dev/<stateDir>/" lies: the user's
// configuration directory ($XDG_CONFIG_HOME when it is an absolute path,
// else $HOME/.config, the rule of the settings and token files), or, when
// neither gives one, $TMPDIR, else "/tmp".
std::string StateBaseDir(const EnvLookup& env);

// The chat ("chat-sessions") and terminal ("terminal-sessions") files.
StatePaths ResolveStatePaths(std::string_view workspaceDir, dev::agent::v1::Harness harness,
                             const EnvLookup& env = ProcessEnv());

// <base>/wexlam-dev/<stateDir>/<label>-<16 hex digits>.json, where the digits
// are the first 8 bytes of SHA-1("<harness enumerator name>:<cleaned
// workspaceDir>"), so two harnesses in one workspace, or two workspaces with
// the same last element, get different files.
std::string ResolvePersistentStateFilePath(std::string_view workspaceDir,
                                           dev::agent::v1::Harness harness,
                                           std::string_view stateDir,
                                           const EnvLookup& env = ProcessEnv());

// The lock file that keeps two agents from serving one workspace with one
// harness at the same time (they would share the state files above):
// <base>/wexlam-dev/agent-locks/<label>-<16 hex digits>.lock, with the base,
// label and digits of ResolvePersistentStateFilePath.
std::string ResolveAgentLockFile(std::string_view workspaceDir, dev::agent::v1::Harness harness,
                                 const EnvLookup& env = ProcessEnv());

// The sanitised last element of the (trimmed) workspace path, or
// "workspace" when that comes out empty.
std::string GetWorkspaceLabel(std::string_view workspaceDir);

// Lower-case ASCII letters, digits, "-" and "_" are kept, upper-case ASCII
// letters are lowered, every other code point becomes one "-"; then leading
// and trailing "-" are removed. Surrounding white space is trimmed first.
std::string SanitizeSessionPathSegment(std::string_view value);

}  // namespace wexlam::workspace
