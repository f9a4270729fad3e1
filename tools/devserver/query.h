// Reading a request's query string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/devserver/exchange.h"

namespace wexlam::devserver {

// The decoded value of the first parameter named `key` ("+" read as a
// space, as in form queries), with surrounding white space removed;
// nullopt when absent, blank, or when the query does not parse.
std::optional<std::string> QueryValue(const Request& req, std::string_view key);

}  // namespace wexlam::devserver
