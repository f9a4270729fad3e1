// The accounts the development server knows, loaded from a JSON file (shape
// in README.md). Only SHA-256 digests of the tokens are kept, in the file and
// in memory; a presented token is hashed and compared with every digest in
// constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"
#include "tools/devserver/digest.h"

namespace wexlam::devserver {

struct User {
  std::int64_t id = 0;
  std::string email;
  std::optional<std::string> name;
  int role = 0;
  std::string createdAt;  // RFC 3339
  std::string updatedAt;  // RFC 3339
};

class UserStore {
 public:
  // An empty store: every token is refused.
  UserStore() = default;

  static runtime::Result<UserStore> Load(const std::string& path);
  static runtime::Result<UserStore> Parse(std::string_view json);

  // The user whose token this is. Every digest is compared, whatever
  // matches, so the time taken says nothing about the stored tokens.
  std::optional<User> Authenticate(std::string_view token) const;

  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    User user;
    Sha256 tokenDigest;
  };
  std::vector<Entry> entries_;
};

// The timestamp written for users whose file entry has none.
inline constexpr std::string_view kDefaultUserTimestamp = "1970-01-01T00:00:00Z";

}  // namespace wexlam::devserver
