/*
 * Parses response bodies with Boost.JSON and reads typed members out of objects for the backend
 * records. ParseJSONBody turns text into a value, AsObject turns a value into an object pointer or
 * nullptr for null, and the Read functions fill one field each, leaving it untouched when the
 * member is absent. Type mismatches produce one error form that names the JSON kind found, the
 * record, the key and the wanted type.
 */
#include "core/backend/json_fields.h"

#include <boost/json/parser.hpp>

#include "internal/runtime/json_member.h"

namespace wexlam::core::backend {

namespace json = boost::json;
using runtime::JsonMember;
using runtime::Result;
using runtime::Status;

namespace {

// All numeric kinds report as "number", so integer and floating values give the same message.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

runtime::Error typeError(const json::value& v, std::string_view record, std::string_view key,
                         std::string_view want) {
  // Example: a number under "email" in startupUser gives "json: cannot unmarshal number into field
  // startupUser.email of type string".
  return runtime::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", kindName(v), record,
                         key, want);
}

}  // namespace

Result<json::value> ParseJSONBody(std::string_view text) {
  // A body made only of blanks, or an empty one, fails before the parser runs.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return runtime::Fail(runtime::NewError("EOF"));
  }
  json::parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value, so text after it is never examined.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return runtime::Fail(runtime::NewError(ec.message()));
  return p.release();
}

Status ReadString(const json::object& obj, std::string_view key, std::string_view record,
                  std::string& out) {
  const json::value* v = JsonMember(obj, key);
  // When JsonMember finds nothing, `out` keeps what the caller put there.
  if (v == nullptr) return runtime::Ok();
  if (!v->is_string()) return runtime::Fail(typeError(*v, record, key, "string"));
  out = std::string(v->get_string());
  return runtime::Ok();
}

Status ReadOptionalString(const json::object& obj, std::string_view key, std::string_view record,
                          std::optional<std::string>& out) {
  const json::value* v = JsonMember(obj, key);
  if (v == nullptr) {
    // Unlike the other readers, absence clears the field, so earlier content never survives.
    out.reset();
    return runtime::Ok();
  }
  if (!v->is_string()) return runtime::Fail(typeError(*v, record, key, "string"));
  out = std::string(v->get_string());
  return runtime::Ok();
}

Status ReadInt64(const json::object& obj, std::string_view key, std::string_view record,
                 int64_t& out) {
  const json::value* v = JsonMember(obj, key);
  if (v == nullptr) return runtime::Ok();
  // JsonInt64 decides which numbers fit. Anything it rejects, such as a string or a value it
  // cannot represent, reports as a type error for int64.
  const std::optional<int64_t> n = runtime::JsonInt64(*v);
  if (!n) return runtime::Fail(typeError(*v, record, key, "int64"));
  out = *n;
  return runtime::Ok();
}

Status ReadBool(const json::object& obj, std::string_view key, std::string_view record, bool& out) {
  const json::value* v = JsonMember(obj, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_bool()) return runtime::Fail(typeError(*v, record, key, "bool"));
  out = v->get_bool();
  return runtime::Ok();
}

Result<const json::object*> AsObject(const json::value& v, std::string_view record) {
  // Null is a success with nullptr, and the caller then keeps its record at its zero value.
  if (v.is_null()) return nullptr;
  if (!v.is_object()) {
    return runtime::Fail(runtime::Errorf("json: cannot unmarshal {} into value of type {}", kindName(v), record));
  }
  return &v.get_object();
}

}  // namespace wexlam::core::backend
