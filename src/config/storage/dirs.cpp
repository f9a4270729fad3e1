/*
 * Resolves the profile's configuration and state directories from an XDG base variable or $HOME
 * and creates them on every lookup, so a caller can write a file there at once. The log file path
 * is built on top of the state directory.
 */
#include "config/storage/dirs.h"

#include <cstdlib>
#include <string_view>

#include "internal/ioutils/files.h"
#include "internal/runtime/env.h"
#include "internal/runtime/filepath.h"

namespace wexlam::storage {
namespace {

// Owner-only, since the configuration directory can hold the token file.
constexpr mode_t kDirMode = 0700;

std::string EnvOrEmpty(const char* name) { return runtime::LookupEnv(name).value_or(""); }

// The XDG rule: a base directory variable counts only when it holds an
// absolute path; otherwise the default under $HOME applies.
runtime::Result<std::string> XdgBase(const char* var, std::string_view homeRelative) {
  // An empty result means neither variable gave a usable base, and the error names the XDG
  // variable that was consulted.
  std::string base = runtime::XdgBaseDir(EnvOrEmpty(var), EnvOrEmpty("HOME"), homeRelative);
  if (base.empty()) {
    return runtime::Fail(runtime::Errorf("neither ${} nor $HOME are defined", var));
  }
  return base;
}

runtime::Result<std::string> ProfileDir(const char* var, std::string_view homeRelative,
                                        const Profile& profile) {
  auto base = XdgBase(var, homeRelative);
  if (!base) return runtime::Fail(base.error());
  // With XDG_CONFIG_HOME unset, HOME=/home/u and DirName "wexlamdev", this is
  // /home/u/.config/wexlamdev.
  std::string dir = *base + "/" + profile.DirName;
  // A failure to create the directory is returned, so no path is handed out for a directory that
  // does not exist.
  if (auto st = ioutils::MkdirAll(dir, kDirMode); !st) return runtime::Fail(st.error());
  return dir;
}

}  // namespace

runtime::Result<std::string> GetConfigDir(const Profile& profile) {
  return ProfileDir("XDG_CONFIG_HOME", ".config", profile);
}

runtime::Result<std::string> GetStateDir(const Profile& profile) {
  return ProfileDir("XDG_STATE_HOME", ".local/state", profile);
}

// Creates the state directory as a side effect of getting the path.
runtime::Result<std::string> GetLogFilePath(const Profile& profile) {
  auto dir = GetStateDir(profile);
  if (!dir) return runtime::Fail(dir.error());
  return *dir + "/" + std::string(kLogFileName);
}

}  // namespace wexlam::storage
