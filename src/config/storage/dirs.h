// The agent's configuration and state directories under the XDG base
// directories, and the files that live directly in them.
#pragma once

#include <string>

#include "config/storage/profile.h"
#include "internal/runtime/error.h"

namespace wexlam::storage {

// $XDG_CONFIG_HOME/<profile dir>, with $HOME/.config when XDG_CONFIG_HOME is
// unset, empty or not absolute. Created (with parents, 0700) on every call.
runtime::Result<std::string> GetConfigDir(const Profile& profile = BuildProfile());

// $XDG_STATE_HOME/<profile dir>, with $HOME/.local/state as the fallback base;
// created like GetConfigDir.
runtime::Result<std::string> GetStateDir(const Profile& profile = BuildProfile());

// "agent.log" in the state directory (the directory is created, the file is not).
runtime::Result<std::string> GetLogFilePath(const Profile& profile = BuildProfile());

// Names of the files in the configuration directory.
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kTokenFileName = "token";
inline constexpr std::string_view kLogFileName = "agent.log";

}  // namespace wexlam::storage
