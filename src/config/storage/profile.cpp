/*
 * Maps a build environment name to its profile: only "local" gets the development names and port,
 * and anything else gets production's.
 */
#include "config/storage/profile.h"

#ifndef WEXLAM_BUILD_ENV
// Used when the build does not define it.
#define WEXLAM_BUILD_ENV "production"
#endif

namespace wexlam::storage {

Profile ProfileFor(std::string_view buildEnv) {
  if (buildEnv == "local") {
    return Profile{std::string(buildEnv), "wexlamdev-dev", "access_token_dev", "17091"};
  }
  return Profile{std::string(buildEnv), "wexlamdev", "access_token", "17080"};
}

Profile BuildProfile() { return ProfileFor(WEXLAM_BUILD_ENV); }

}  // namespace wexlam::storage
