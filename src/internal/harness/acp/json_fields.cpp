#include "internal/harness/acp/json_fields.h"

#include <limits>

#include <boost/json/parse.hpp>

#include "internal/runtime/quote.h"

namespace wexlam::acp::jsonfields {
namespace {

runtime::Error WrongType(std::string_view key, std::string_view want) {
  return runtime::Errorf("cannot decode member {} as {}", runtime::Quote(key), want);
}

const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

}  // namespace

runtime::Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return runtime::Fail(runtime::NewError(ec.message()));
  return v;
}

runtime::Result<boost::json::object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v) return runtime::Fail(v.error());
  if (v->is_null()) return boost::json::object();
  if (!v->is_object()) return runtime::Fail(runtime::NewError("cannot decode a non-object value as an object"));
  return std::move(v->as_object());
}

runtime::Status ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = Member(o, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_string()) return runtime::Fail(WrongType(key, "a string"));
  out = std::string(v->as_string());
  return runtime::Ok();
}

runtime::Status ReadInt(const boost::json::object& o, std::string_view key, int64_t& out) {
  const boost::json::value* v = Member(o, key);
  if (v == nullptr) return runtime::Ok();
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->as_uint64());
  } else {
    return runtime::Fail(WrongType(key, "an integer"));
  }
  return runtime::Ok();
}

runtime::Status ReadInt(const boost::json::object& o, std::string_view key, std::optional<int64_t>& out) {
  if (Member(o, key) == nullptr) return runtime::Ok();
  int64_t value = 0;
  auto st = ReadInt(o, key, value);
  if (st) out = value;
  return st;
}

runtime::Status ReadObject(const boost::json::object& o, std::string_view key, const boost::json::object*& out) {
  out = nullptr;
  const boost::json::value* v = Member(o, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_object()) return runtime::Fail(WrongType(key, "an object"));
  out = &v->as_object();
  return runtime::Ok();
}

runtime::Status ReadArray(const boost::json::object& o, std::string_view key, const boost::json::array*& out) {
  out = nullptr;
  const boost::json::value* v = Member(o, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_array()) return runtime::Fail(WrongType(key, "an array"));
  out = &v->as_array();
  return runtime::Ok();
}

runtime::Result<const boost::json::object*> ElementObject(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return runtime::Fail(WrongType(key, "an array of objects"));
  return &v.as_object();
}

}  // namespace wexlam::acp::jsonfields
