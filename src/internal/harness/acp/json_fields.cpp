/*
 * Implements the member readers used by the record decoders. Each looks a key up with
 * runtime::JsonMember and returns Ok with the target untouched when nothing is found. It fails
 * with a message naming the quoted key and the wanted type when the member has another type. Parse
 * and ParseObject turn raw text into JSON first.
 */
#include "internal/harness/acp/json_fields.h"

#include <boost/json/parse.hpp>

#include "internal/runtime/json_member.h"
#include "internal/runtime/quote.h"

namespace wexlam::acp::jsonfields {
namespace {

runtime::Error WrongType(std::string_view key, std::string_view want) {
  return runtime::Errorf("cannot decode member {} as {}", runtime::Quote(key), want);
}

}  // namespace

runtime::Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // The parser's own error message becomes the error text.
  if (ec) return runtime::Fail(runtime::NewError(ec.message()));
  return v;
}

runtime::Result<boost::json::object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v) return runtime::Fail(v.error());
  // A literal null decodes as an empty object, so a "null" answer yields a record of defaults.
  if (v->is_null()) return boost::json::object();
  if (!v->is_object()) return runtime::Fail(runtime::NewError("cannot decode a non-object value as an object"));
  return std::move(v->as_object());
}

runtime::Status ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = runtime::JsonMember(o, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_string()) return runtime::Fail(WrongType(key, "a string"));
  out = std::string(v->as_string());
  return runtime::Ok();
}

runtime::Status ReadInt(const boost::json::object& o, std::string_view key, int64_t& out) {
  const boost::json::value* v = runtime::JsonMember(o, key);
  if (v == nullptr) return runtime::Ok();
  // JsonInt64 decides which JSON numbers count as integers; a nullopt from it is reported as a
  // type error.
  const std::optional<int64_t> n = runtime::JsonInt64(*v);
  if (!n) return runtime::Fail(WrongType(key, "an integer"));
  out = *n;
  return runtime::Ok();
}

runtime::Status ReadInt(const boost::json::object& o, std::string_view key, std::optional<int64_t>& out) {
  // Checked first so an absent member leaves the optional empty instead of setting it to 0; on a
  // type error it also stays unchanged.
  if (runtime::JsonMember(o, key) == nullptr) return runtime::Ok();
  int64_t value = 0;
  auto st = ReadInt(o, key, value);
  if (st) out = value;
  return st;
}

runtime::Status ReadObject(const boost::json::object& o, std::string_view key, const boost::json::object*& out) {
  // Cleared up front, so the caller sees nullptr both when the member is missing and when it has
  // the wrong type.
  out = nullptr;
  const boost::json::value* v = runtime::JsonMember(o, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_object()) return runtime::Fail(WrongType(key, "an object"));
  out = &v->as_object();
  return runtime::Ok();
}

runtime::Status ReadArray(const boost::json::object& o, std::string_view key, const boost::json::array*& out) {
  out = nullptr;
  const boost::json::value* v = runtime::JsonMember(o, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_array()) return runtime::Fail(WrongType(key, "an array"));
  out = &v->as_array();
  return runtime::Ok();
}

// The key only names the array in the error message when an element is not an object.
runtime::Result<const boost::json::object*> ElementObject(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return runtime::Fail(WrongType(key, "an array of objects"));
  return &v.as_object();
}

}  // namespace wexlam::acp::jsonfields
