// The access token: kept in the system keyring (service "wexlamdev", user
// name = the profile's token key), or in the "token" file of the
// configuration directory when no keyring answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/storage/keyring.h"
#include "config/storage/profile.h"
#include "internal/runtime/error.h"

namespace wexlam::storage {

// No token is stored. Compared by identity (runtime::Is).
extern const runtime::Error ErrNotLoggedIn;

class TokenStore {
 public:
  // `keyring` must not be null.
  TokenStore(Profile profile, std::shared_ptr<Keyring> keyring);

  // Stores the token in the keyring; only if the keyring fails, writes it to
  // the token file (mode 0600, enforced on an existing file too; replaced
  // atomically, so a failure keeps the previous file) and returns that
  // write's result.
  runtime::Status Save(std::string_view token) const;

  // The keyring's secret; on any keyring error the token file's content.
  // Surrounding white space is removed; ErrNotLoggedIn when neither holds a
  // token or the token is blank.
  runtime::Result<std::string> Load() const;

  // Removes the keyring entry and the token file. A token that is already
  // gone, or a keyring that cannot be reached, is success; it fails when the
  // token file cannot be removed, or when the keyring refused the deletion
  // and still holds the entry.
  runtime::Status Delete() const;

 private:
  runtime::Result<std::string> TokenFilePath() const;
  // The token exactly as the keyring or the file holds it.
  runtime::Result<std::string> LoadStored() const;

  Profile profile_;
  std::shared_ptr<Keyring> keyring_;
};

// The same operations on the build profile and the Secret Service keyring.
runtime::Status SaveToken(std::string_view token);
runtime::Result<std::string> LoadToken();
runtime::Status DeleteToken();

}  // namespace wexlam::storage
