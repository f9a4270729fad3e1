/*
 * Reads the users file: a JSON object whose "users" array lists each user's id, email, optional
 * name, role and timestamps, and the hex SHA-256 of their token. Parse checks every entry and
 * refuses the whole file at the first bad entry, repeated id or repeated token digest.
 * Authenticate hashes a presented token and compares it with the stored digests.
 */
#include "tools/devserver/users.h"

#include <set>

#include <boost/json/parse.hpp>

#include "internal/runtime/quote.h"
#include "internal/ioutils/files.h"
#include "tools/devserver/file_util.h"

namespace wexlam::devserver {

namespace json = boost::json;

namespace {

// Users files are small; anything larger is a mistake.
constexpr size_t kMaxUsersFileBytes = 4 << 20;

// A missing or null key gives an empty string; any other non-string is an error naming the entry
// index and the key.
runtime::Result<std::string> OptionalString(const json::object& o, std::string_view key, size_t index) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return runtime::Fail(runtime::Errorf("users[{}].{}: not a string", index, key));
  return std::string(v->get_string());
}

runtime::Result<User> ParseUser(const json::value& v, size_t i, Sha256& digest) {
  if (!v.is_object()) return runtime::Fail(runtime::Errorf("users[{}]: not an object", i));
  const json::object& o = v.get_object();
  User u;
  const json::value* id = o.if_contains("id");
  // Only a JSON integer counts: 1.0, "1" or a missing id become 0 and are refused along with
  // negatives.
  u.id = id != nullptr && id->is_int64() ? id->get_int64() : 0;
  if (u.id <= 0) return runtime::Fail(runtime::Errorf("users[{}].id: not a positive integer", i));

  auto email = OptionalString(o, "email", i);
  if (!email) return runtime::Fail(email.error());
  // Surrounding spaces are trimmed, so an email of only spaces counts as missing; name below is
  // kept untrimmed.
  u.email = std::string(runtime::TrimSpace(*email));
  if (u.email.empty()) return runtime::Fail(runtime::Errorf("users[{}].email: missing", i));

  if (const json::value* name = o.if_contains("name"); name != nullptr && !name->is_null()) {
    if (!name->is_string()) return runtime::Fail(runtime::Errorf("users[{}].name: not a string", i));
    u.name = std::string(name->get_string());
  }
  if (const json::value* role = o.if_contains("role"); role != nullptr) {
    // Unlike name, a null role is refused, as are values outside int range such as 2147483648.
    if (!role->is_int64() || role->get_int64() < INT32_MIN || role->get_int64() > INT32_MAX) {
      return runtime::Fail(runtime::Errorf("users[{}].role: not an integer", i));
    }
    u.role = static_cast<int>(role->get_int64());
  }
  // A missing, null or empty timestamp becomes kDefaultUserTimestamp.
  for (auto [key, field] : {std::pair{"created_at", &u.createdAt}, std::pair{"updated_at", &u.updatedAt}}) {
    auto s = OptionalString(o, key, i);
    if (!s) return runtime::Fail(s.error());
    *field = s->empty() ? std::string(kDefaultUserTimestamp) : *s;
  }

  auto hex = OptionalString(o, "token_sha256", i);
  if (!hex) return runtime::Fail(hex.error());
  // The decoded digest goes into the caller's Entry, not into User.
  if (!HexDecode(runtime::TrimSpace(*hex), digest)) {
    return runtime::Fail(runtime::Errorf("users[{}].token_sha256: want 64 hexadecimal digits", i));
  }
  return u;
}

}  // namespace

runtime::Result<UserStore> UserStore::Load(const std::string& path) {
  auto text = ioutils::ReadWholeFile(path, kMaxUsersFileBytes);
  if (!text) return runtime::Fail(runtime::Wrap(text.error(), "reading users file"));
  auto store = Parse(*text);
  if (!store) return runtime::Fail(runtime::Wrapf(store.error(), "users file {}: {}", runtime::Quote(path),
                                                  store.error().Message()));
  return store;
}

runtime::Result<UserStore> UserStore::Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return runtime::Fail(runtime::Errorf("invalid JSON: {}", ec.message()));
  const json::value* users = doc.is_object() ? doc.get_object().if_contains("users") : nullptr;
  if (users == nullptr || !users->is_array()) {
    return runtime::Fail(runtime::NewError("want an object with a \"users\" list"));
  }
  UserStore store;
  std::set<std::int64_t> ids;
  for (size_t i = 0; i < users->get_array().size(); ++i) {
    Entry e;
    auto u = ParseUser(users->get_array()[i], i, e.tokenDigest);
    if (!u) return runtime::Fail(u.error());
    e.user = std::move(*u);
    // Entries are checked in order, so the error names the later of two duplicates; the digest
    // scan compares each new entry with all earlier ones.
    if (!ids.insert(e.user.id).second) return runtime::Fail(runtime::Errorf("users[{}].id: {} is used twice", i, e.user.id));
    for (const Entry& other : store.entries_) {
      // Two users with one token would make the answer depend on order.
      if (other.tokenDigest == e.tokenDigest) {
        return runtime::Fail(runtime::Errorf("users[{}].token_sha256: the same token as user {}", i, other.user.id));
      }
    }
    store.entries_.push_back(std::move(e));
  }
  return store;
}

std::optional<User> UserStore::Authenticate(std::string_view token) const {
  // Every entry is compared without stopping at a match; Parse admits no repeated digest, so at
  // most one entry can match.
  const Sha256 presented = Sha256Of(token);
  const Entry* found = nullptr;
  for (const Entry& e : entries_) {
    const bool match = DigestsEqual(presented, e.tokenDigest);
    if (match) found = &e;
  }
  if (found == nullptr) return std::nullopt;
  return found->user;
}

}  // namespace wexlam::devserver
