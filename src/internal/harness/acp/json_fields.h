// Typed reads of JSON object members for decoding wire records. Absent and
// null members leave the target unchanged; a member of the wrong type is an
// error; members nobody asks for are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/runtime/error.h"

namespace wexlam::acp::jsonfields {

// Parses text as JSON.
runtime::Result<boost::json::value> Parse(std::string_view text);
// Parses text that must hold an object (or null, which gives an empty one).
runtime::Result<boost::json::object> ParseObject(std::string_view text);

runtime::Status ReadString(const boost::json::object& o, std::string_view key, std::string& out);
runtime::Status ReadInt(const boost::json::object& o, std::string_view key, int64_t& out);
runtime::Status ReadInt(const boost::json::object& o, std::string_view key, std::optional<int64_t>& out);
// Sets out to the member when it is an object; nullptr when absent or null.
runtime::Status ReadObject(const boost::json::object& o, std::string_view key, const boost::json::object*& out);
runtime::Status ReadArray(const boost::json::object& o, std::string_view key, const boost::json::array*& out);
// An array element that must be an object.
runtime::Result<const boost::json::object*> ElementObject(const boost::json::value& v, std::string_view key);

}  // namespace wexlam::acp::jsonfields

namespace wexlam::acp::jsonfields {

// Reads several members of one object, keeping the first error.
class Decoder {
 public:
  explicit Decoder(const boost::json::object& o) : o_(o) {}
  Decoder& Str(std::string_view key, std::string& out) { return Keep(ReadString(o_, key, out)); }
  Decoder& Int(std::string_view key, int64_t& out) { return Keep(ReadInt(o_, key, out)); }
  Decoder& Int(std::string_view key, std::optional<int64_t>& out) { return Keep(ReadInt(o_, key, out)); }
  Decoder& Obj(std::string_view key, const boost::json::object*& out) { return Keep(ReadObject(o_, key, out)); }
  Decoder& Arr(std::string_view key, const boost::json::array*& out) { return Keep(ReadArray(o_, key, out)); }
  Decoder& Keep(runtime::Status st) {
    if (!st && !err_) err_ = st.error();
    return *this;
  }
  // Takes over the first error of a decoder of a nested object.
  Decoder& Merge(const Decoder& nested) {
    if (nested.err_ && !err_) err_ = nested.err_;
    return *this;
  }
  const std::optional<runtime::Error>& Err() const { return err_; }

 private:
  const boost::json::object& o_;
  std::optional<runtime::Error> err_;
};

}  // namespace wexlam::acp::jsonfields
