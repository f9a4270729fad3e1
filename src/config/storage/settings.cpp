/*
 * Reads and writes settings.json through one table that pairs each key with a member pointer, so
 * decoding and marshalling share the same keys and order. LoadUserSettings starts from the
 * defaults and overlays the file's boolean values. When a known key is absent, it rewrites the
 * file in the full form. SaveUserSettings writes the marshalled text.
 */
#include "config/storage/settings.h"

#include <cerrno>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "config/storage/dirs.h"
#include "config/storage/file_io.h"
#include "internal/ioutils/files.h"

namespace wexlam::storage {
namespace {

constexpr mode_t kSettingsMode = 0600;

// One entry per field, in the order the file lists them.
struct Field {
  std::string_view key;
  // Member pointer, so the loops can read and set each field without naming it.
  bool UserSettings::*member;
};
// A new field added here is read, checked for completeness and written without any other change.
constexpr Field kFields[] = {
    {"prompt_before_update", &UserSettings::PromptBeforeUpdate},
    {"check_for_updates_on_startup", &UserSettings::CheckForUpdatesOnStartup},
};

runtime::Result<std::string> SettingsPath(const Profile& profile) {
  auto dir = GetConfigDir(profile);
  if (!dir) return runtime::Fail(dir.error());
  return *dir + "/" + std::string(kSettingsFileName);
}

// Applies the object's known keys over `settings`; reports whether every
// known key was present.
runtime::Result<bool> DecodeOver(const boost::json::value& doc, UserSettings& settings) {
  // A valid document that is not an object, such as [] or true, fails here.
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) {
    return runtime::Fail(runtime::NewError("settings must be a JSON object"));
  }
  bool complete = true;
  for (const Field& f : kFields) {
    const boost::json::value* v = obj->if_contains(f.key);
    if (v == nullptr) {
      complete = false;
      continue;
    }
    // A null value counts as present, so it does not mark the file incomplete or cause a rewrite.
    if (v->is_null()) continue;  // present, but no value: keep the default
    if (!v->is_bool()) {
      // For example, "prompt_before_update": "yes" fails with "prompt_before_update: expected a
      // boolean", and nothing is saved.
      return runtime::Fail(runtime::Errorf("{}: expected a boolean", f.key));
    }
    settings.*f.member = v->get_bool();
  }
  return complete;
}

}  // namespace

std::string MarshalUserSettings(const UserSettings& settings) {
  std::string out = "{";
  const char* sep = "\n";
  for (const Field& f : kFields) {
    // The first entry gets only a line break before it and later ones get a comma first, so there
    // is no trailing comma.
    out += fmt::format("{}  \"{}\": {}", sep, f.key, settings.*f.member ? "true" : "false");
    sep = ",\n";
  }
  out += "\n}";
  return out;
}

runtime::Result<UserSettings> LoadUserSettings(const Profile& profile) {
  UserSettings settings;
  auto path = SettingsPath(profile);
  if (!path) return runtime::Fail(path.error());
  auto content = ioutils::ReadWholeFile(*path);
  if (!content) {
    // A missing file gives the defaults and is not created; any other read error is returned.
    if (runtime::IsErrno(content.error(), ENOENT)) return settings;
    return runtime::Fail(content.error());
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(*content, ec);
  if (ec) return runtime::Fail(runtime::NewError(ec.message()));
  auto complete = DecodeOver(doc, settings);
  if (!complete) return runtime::Fail(complete.error());
  // The rewrite keeps only the known keys, so any unknown keys in the file are dropped.
  if (!*complete) {
    // Bring the file up to date; the loaded values stand even if this fails.
    (void)SaveUserSettings(settings, profile);
  }
  return settings;
}

runtime::Status SaveUserSettings(const UserSettings& settings, const Profile& profile) {
  auto path = SettingsPath(profile);
  if (!path) return runtime::Fail(path.error());
  // kOnCreate: an existing file keeps whatever permissions it already has.
  return WriteFile(*path, MarshalUserSettings(settings), kSettingsMode, ModePolicy::kOnCreate);
}

}  // namespace wexlam::storage
