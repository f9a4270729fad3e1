#include "internal/workspace/statepaths.h"

#include <fmt/format.h>

#include "internal/ioutils/digest.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"

namespace wexlam::workspace {
namespace {

namespace v1 = dev::agent::v1;

constexpr std::string_view kAppDir = "wexlam-dev";
constexpr std::string_view kChatSessionsDir = "chat-sessions";
constexpr std::string_view kTerminalSessionsDir = "terminal-sessions";
constexpr std::string_view kAgentLocksDir = "agent-locks";
constexpr std::string_view kDefaultLabel = "workspace";

// Environment values are used trimmed; a blank value counts as unset.
std::string EnvValue(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  if (!v) return {};
  return std::string(runtime::TrimSpace(*v));
}

// The enumerator name; an unknown value is written as its number.
std::string HarnessName(v1::Harness harness) {
  if (v1::Harness_IsValid(harness)) return v1::Harness_Name(harness);
  return std::to_string(static_cast<int>(harness));
}

// "<label>-<digest>": the digest is over the lexically cleaned path only, so
// "/a/b/" and "/a/./b" name the same file, a relative path and its absolute
// form do not.
std::string StateFileStem(std::string_view workspaceDir, v1::Harness harness) {
  // The first 8 bytes of the SHA-1 (16 hex digits). Without SHA-1 the
  // process stops: a made-up name could make two workspaces share state files.
  const std::string digest =
      ioutils::Sha1Hex(HarnessName(harness) + ":" + runtime::CleanPath(workspaceDir)).substr(0, 16);
  return fmt::format("{}-{}", GetWorkspaceLabel(workspaceDir), digest);
}

}  // namespace

std::string StateBaseDir(const EnvLookup& env) {
  // The same rule as the configuration directory: a relative
  // XDG_CONFIG_HOME does not count.
  std::string config = runtime::XdgBaseDir(EnvValue(env, "XDG_CONFIG_HOME"), EnvValue(env, "HOME"), ".config");
  if (!config.empty()) return config;
  std::string tmp = EnvValue(env, "TMPDIR");
  if (!tmp.empty()) return tmp;
  return "/tmp";
}

StatePaths ResolveStatePaths(std::string_view workspaceDir, v1::Harness harness,
                             const EnvLookup& env) {
  return StatePaths{
      ResolvePersistentStateFilePath(workspaceDir, harness, kChatSessionsDir, env),
      ResolvePersistentStateFilePath(workspaceDir, harness, kTerminalSessionsDir, env),
  };
}

std::string ResolvePersistentStateFilePath(std::string_view workspaceDir, v1::Harness harness,
                                           std::string_view stateDir, const EnvLookup& env) {
  return runtime::JoinPath(StateBaseDir(env), kAppDir, stateDir, StateFileStem(workspaceDir, harness) + ".json");
}

std::string ResolveAgentLockFile(std::string_view workspaceDir, v1::Harness harness, const EnvLookup& env) {
  return runtime::JoinPath(StateBaseDir(env), kAppDir, kAgentLocksDir, StateFileStem(workspaceDir, harness) + ".lock");
}

std::string GetWorkspaceLabel(std::string_view workspaceDir) {
  std::string label =
      SanitizeSessionPathSegment(runtime::BasePath(runtime::TrimSpace(workspaceDir)));
  if (label.empty()) return std::string(kDefaultLabel);
  return label;
}

std::string SanitizeSessionPathSegment(std::string_view value) {
  const std::string_view trimmed = runtime::TrimSpace(value);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    // An invalid byte decodes as one rune of size 1 and becomes one "-".
    const runtime::DecodedRune r = runtime::DecodeRune(trimmed, i);
    i += static_cast<size_t>(r.size);
    const int c = r.rune;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += '-';
    }
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace wexlam::workspace
