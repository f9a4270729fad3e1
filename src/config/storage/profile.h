// The build profile: the names and defaults that differ between a production
// build and a local development build. The profile of the running executable
// is fixed at build time (BuildProfile); ProfileFor lets callers and tests
// use either one explicitly.
#pragma once

#include <string>
#include <string_view>

namespace wexlam::storage {

// The deployment environment the executable was built for ("production",
// "local", or any other text, which behaves like "production").
using DeployEnvironment = std::string;

// Service name of the keyring entry, the same in every profile.
inline constexpr std::string_view kKeyringService = "wexlamdev";

struct Profile {
  DeployEnvironment Env;   // the build environment text as given
  std::string DirName;     // directory under the XDG config and state homes
  std::string TokenKey;    // keyring user name of the access token
  std::string DefaultPort; // agent HTTP port unless WEXLAMDEV_PORT is set
};

// "local" selects the development profile; everything else is production.
Profile ProfileFor(std::string_view buildEnv);

// The profile this executable was built with.
Profile BuildProfile();

}  // namespace wexlam::storage
