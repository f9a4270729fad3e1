// Typed reads of JSON object members for the backend's records: a missing
// member or null keeps the field's zero value, unknown members are ignored,
// and a member of the wrong type is an error naming the field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/runtime/error.h"

namespace wexlam::core::backend {

// Parses the first JSON value of text (what follows it is ignored, as a
// streaming decoder would). An empty body fails with "EOF".
runtime::Result<boost::json::value> ParseJSONBody(std::string_view text);

// `record` names the record in errors ("startupUser").
runtime::Status ReadString(const boost::json::object& obj, std::string_view key,
                           std::string_view record, std::string& out);
runtime::Status ReadOptionalString(const boost::json::object& obj, std::string_view key,
                                   std::string_view record, std::optional<std::string>& out);
runtime::Status ReadInt64(const boost::json::object& obj, std::string_view key,
                          std::string_view record, int64_t& out);
runtime::Status ReadBool(const boost::json::object& obj, std::string_view key,
                         std::string_view record, bool& out);

// The value as an object; null gives nullptr (the record keeps its zero
// value) and any other kind an error.
runtime::Result<const boost::json::object*> AsObject(const boost::json::value& v,
                                                     std::string_view record);

}  // namespace wexlam::core::backend
