// The system keyring as seen by the token store: set, get and delete one
// secret by service and user name.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::storage {

// Returned by Get and Delete when the keyring answered but holds no such
// entry (as opposed to a keyring that could not be reached).
extern const runtime::Error ErrKeyringNotFound;

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual runtime::Status Set(std::string_view service, std::string_view user,
                              std::string_view secret) = 0;
  virtual runtime::Result<std::string> Get(std::string_view service, std::string_view user) = 0;
  virtual runtime::Status Delete(std::string_view service, std::string_view user) = 0;
};

// How long one keyring call may take before it counts as a keyring failure.
// A session bus without a Secret Service can otherwise hold a call for the
// bus's activation time-out (about 25 s).
inline constexpr std::chrono::milliseconds kKeyringCallTimeout{3000};

// The Secret Service over the D-Bus session bus (libsecret). Every call is
// cancelled after `timeout` and then fails.
std::shared_ptr<Keyring> NewSecretServiceKeyring(
    std::chrono::milliseconds timeout = kKeyringCallTimeout);

}  // namespace wexlam::storage
