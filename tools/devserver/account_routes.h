// The account endpoints. Shapes (all answers are JSON):
//
//   GET /auth/me       Authorization: Bearer <token>, no body
//     200 {"id": 1, "email": "dev@localhost", "name": "Developer" | null,
//          "role": 0, "created_at": "<RFC 3339>", "updated_at": "<RFC 3339>"}
//
//   GET /auth/verify   Authorization: Bearer <token>, no body, no query
//     200 {"valid": true,
//          "user": {"id": 1, "email": "dev@localhost", "name": ..., "role": 0,
//                   "created_at": ..., "updated_at": ...}}
//     (a client needs only user.id and user.email; the rest may be ignored)
//
//   Refusals, both endpoints:
//     401 {"message": "missing bearer token" | "invalid authorization header"
//                     | "invalid token", "details": "..."}
//         with "WWW-Authenticate: Bearer"
//     405 {"message": "method not allowed", ...} for any method but GET
#pragma once

#include "tools/devserver/router.h"
#include "tools/devserver/users.h"

namespace wexlam::devserver {

inline constexpr std::string_view kMePath = "/auth/me";
inline constexpr std::string_view kVerifyPath = "/auth/verify";

// Registers both routes; `users` must outlive the router.
void RegisterAccountRoutes(Router& router, const UserStore& users);

}  // namespace wexlam::devserver
