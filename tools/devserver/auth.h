// Bearer authentication of requests against the user store.
#pragma once

#include <optional>
#include <string_view>

#include "tools/devserver/exchange.h"
#include "tools/devserver/users.h"

namespace wexlam::devserver {

// The token of an "Authorization: Bearer <token>" header (scheme matched
// without regard to case, surrounding blanks removed), or nullopt when the
// header is missing, uses another scheme or carries a blank token.
std::optional<std::string_view> BearerToken(const Request& req);

// The authenticated user, or the 401 answer to send: no usable bearer
// token, or a token that belongs to nobody. Tokens are never logged or
// echoed back.
struct AuthResult {
  std::optional<User> user;
  Response refusal;
};
AuthResult Authenticate(const UserStore& users, const Request& req);

}  // namespace wexlam::devserver
