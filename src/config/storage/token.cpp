#include "config/storage/token.h"

#include <cerrno>

#include <unistd.h>

#include "config/storage/dirs.h"
#include "config/storage/file_io.h"
#include "internal/ioutils/files.h"
#include "internal/runtime/quote.h"

namespace wexlam::storage {
namespace {

// Readable by the owner only, like an ssh private key.
constexpr mode_t kTokenFileMode = 0600;

TokenStore SystemTokenStore() { return TokenStore(BuildProfile(), NewSecretServiceKeyring()); }

}  // namespace

const runtime::Error ErrNotLoggedIn =
    runtime::NewError("not logged in; please run 'wexlam-agent login'");

TokenStore::TokenStore(Profile profile, std::shared_ptr<Keyring> keyring)
    : profile_(std::move(profile)), keyring_(std::move(keyring)) {}

runtime::Result<std::string> TokenStore::TokenFilePath() const {
  auto dir = GetConfigDir(profile_);
  if (!dir) return runtime::Fail(dir.error());
  return *dir + "/" + std::string(kTokenFileName);
}

runtime::Status TokenStore::Save(std::string_view token) const {
  if (keyring_->Set(kKeyringService, profile_.TokenKey, token)) return runtime::Ok();
  auto path = TokenFilePath();
  if (!path) return runtime::Fail(path.error());
  // Replaced through a temporary file: a failed write (a full disk) keeps the
  // previous token instead of leaving an empty or cut one.
  return ioutils::WriteFileAtomic(*path, token, kTokenFileMode);
}

runtime::Result<std::string> TokenStore::Load() const {
  auto token = LoadStored();
  if (!token) return token;
  // Trimmed once here for every user: a file written by `echo TOKEN > token`
  // ends in a line break, which must not reach a header; a blank token is
  // no token.
  std::string trimmed(runtime::TrimSpace(*token));
  if (trimmed.empty()) return runtime::Fail(ErrNotLoggedIn);
  return trimmed;
}

runtime::Result<std::string> TokenStore::LoadStored() const {
  auto secret = keyring_->Get(kKeyringService, profile_.TokenKey);
  if (secret) return secret;
  auto path = TokenFilePath();
  if (!path) return runtime::Fail(path.error());
  auto content = ioutils::ReadWholeFile(*path);
  if (!content && runtime::IsErrno(content.error(), ENOENT)) return runtime::Fail(ErrNotLoggedIn);
  return content;
}

runtime::Status TokenStore::Delete() const {
  auto deleted = keyring_->Delete(kKeyringService, profile_.TokenKey);
  // The file goes too even when the keyring answered: a token saved there
  // while no keyring was reachable would otherwise survive the logout and be
  // loaded again.
  if (auto path = TokenFilePath()) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return runtime::Fail(runtime::PathError("remove", *path, errno));
    }
  }
  if (deleted || runtime::Is(deleted.error(), ErrKeyringNotFound)) return runtime::Ok();
  // A keyring that cannot be reached holds nothing to delete; one that
  // answers and still has the entry refused the deletion, and the token
  // would be loaded again.
  if (keyring_->Get(kKeyringService, profile_.TokenKey)) {
    return runtime::Fail(runtime::Wrap(deleted.error(), "deleting the token from the keyring"));
  }
  return runtime::Ok();
}

runtime::Status SaveToken(std::string_view token) { return SystemTokenStore().Save(token); }
runtime::Result<std::string> LoadToken() { return SystemTokenStore().Load(); }
runtime::Status DeleteToken() { return SystemTokenStore().Delete(); }

}  // namespace wexlam::storage
