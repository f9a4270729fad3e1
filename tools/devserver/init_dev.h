// `wexlam-devserver init-dev <dir>`: a users file with one development user
// and a fresh random token. Only the token's SHA-256 is written; the token
// itself is handed back once to be shown to the developer.
#pragma once

#include <cstdint>
#include <string>

#include "internal/runtime/error.h"

namespace wexlam::devserver {

inline constexpr std::string_view kUsersFileName = "users.json";

struct DevUser {
  std::int64_t id = 1;
  std::string email = "dev@localhost";
  std::string name = "Developer";
  int role = 0;
};

struct InitDevResult {
  std::string usersFile;
  std::string token;
};

// Creates dir (0700) when missing and writes <dir>/users.json (0600). An
// existing users file is only replaced when `force` is set, since replacing
// it revokes the tokens it holds.
runtime::Result<InitDevResult> InitDev(const std::string& dir, const DevUser& user, bool force);

// A new random token: "wxd_" and 64 hexadecimal digits (256 random bits).
runtime::Result<std::string> NewToken();

}  // namespace wexlam::devserver
