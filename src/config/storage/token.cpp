#include "config/storage/token.h"

#include <cerrno>

#include <unistd.h>

#include "config/storage/dirs.h"
#include "config/storage/file_io.h"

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
  return WriteFile(*path, token, kTokenFileMode, ModePolicy::kEnforce);
}

runtime::Result<std::string> TokenStore::Load() const {
  auto secret = keyring_->Get(kKeyringService, profile_.TokenKey);
  if (secret) return secret;
  auto path = TokenFilePath();
  if (!path) return runtime::Fail(path.error());
  auto content = ReadFile(*path);
  if (!content && runtime::IsErrno(content.error(), ENOENT)) return runtime::Fail(ErrNotLoggedIn);
  return content;
}

runtime::Status TokenStore::Delete() const {
  (void)keyring_->Delete(kKeyringService, profile_.TokenKey);
  // The file goes too even when the keyring answered: a token saved there
  // while no keyring was reachable would otherwise survive the logout and be
  // loaded again.
  if (auto path = TokenFilePath()) (void)::unlink(path->c_str());
  return runtime::Ok();
}

runtime::Status SaveToken(std::string_view token) { return SystemTokenStore().Save(token); }
runtime::Result<std::string> LoadToken() { return SystemTokenStore().Load(); }
runtime::Status DeleteToken() { return SystemTokenStore().Delete(); }

}  // namespace wexlam::storage
