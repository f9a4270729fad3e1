// The two checks every typed reader of JSON records makes before it names
// its own error: a member that is missing or null counts as absent, and an
// integer is a JSON number that fits int64 (a uint64 up to INT64_MAX too).
// The readers (backend records, ACP messages, state files) keep their own
// error texts on top.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace wexlam::runtime {

// The member `key` of `obj`, or nullptr when it is missing or null.
inline const boost::json::value* JsonMember(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// The value as an int64, or nullopt when it is not an integer in range.
inline std::optional<int64_t> JsonInt64(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
  return std::nullopt;
}

}  // namespace wexlam::runtime
