/*
 * Extracts a bearer token from the Authorization header and resolves it against the user store,
 * building a 401 refusal with a WWW-Authenticate challenge when either step fails.
 */
#include "tools/devserver/auth.h"

#include "internal/runtime/quote.h"
#include "tools/devserver/json_response.h"

namespace wexlam::devserver {

std::optional<std::string_view> BearerToken(const Request& req) {
  auto header = req.Header("Authorization");
  if (!header) return std::nullopt;
  std::string_view v = runtime::TrimSpace(*header);
  constexpr std::string_view kScheme = "bearer";
  // At least one character must follow the scheme and it must be a space or tab, so "Bearer" alone
  // or "Bearerx" gives nullopt.
  if (v.size() <= kScheme.size() || runtime::ToLower(v.substr(0, kScheme.size())) != kScheme ||
      (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t')) {
    return std::nullopt;
  }
  std::string_view token = runtime::TrimSpace(v.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

AuthResult Authenticate(const UserStore& users, const Request& req) {
  AuthResult r;
  auto token = BearerToken(req);
  if (!token) {
    // A malformed header and a missing one differ only in the message; both get the same hint.
    const bool present = req.Header("Authorization").has_value();
    r.refusal = ErrorResponse(401, present ? "invalid authorization header" : "missing bearer token",
                              "send the header \"Authorization: Bearer <token>\"");
  } else if (auto user = users.Authenticate(*token)) {
    r.user = std::move(user);
    return r;
  } else {
    r.refusal = ErrorResponse(401, "invalid token", "the token is unknown or has been revoked");
  }
  r.refusal.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

}  // namespace wexlam::devserver
