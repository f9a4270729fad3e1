// The user's settings file, settings.json in the configuration directory.
#pragma once

#include <string>

#include "config/storage/profile.h"
#include "internal/runtime/error.h"

namespace wexlam::storage {

struct UserSettings {
  bool PromptBeforeUpdate = true;        // "prompt_before_update"
  bool CheckForUpdatesOnStartup = true;  // "check_for_updates_on_startup"

  friend bool operator==(const UserSettings&, const UserSettings&) = default;
};

// The settings from settings.json over the defaults. A missing file gives the
// defaults and is not created. When the file lacks one of the keys it is
// rewritten with both (unknown keys are dropped then); a failure of that
// rewrite is ignored. Invalid JSON fails with the parser's message.
runtime::Result<UserSettings> LoadUserSettings(const Profile& profile = BuildProfile());

// Writes settings.json: created with 0600, or truncated keeping its permissions.
runtime::Status SaveUserSettings(const UserSettings& settings,
                                 const Profile& profile = BuildProfile());

// The file's exact text: a two-space indented object, keys in field order,
// no line break after the closing brace.
std::string MarshalUserSettings(const UserSettings& settings);

}  // namespace wexlam::storage
