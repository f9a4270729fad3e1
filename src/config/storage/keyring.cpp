/*
 * Defines the shared not-found error that keyring implementations return.
 */
#include "config/storage/keyring.h"

namespace wexlam::storage {

const runtime::Error ErrKeyringNotFound = runtime::NewError("secret not found in keyring");

}  // namespace wexlam::storage
