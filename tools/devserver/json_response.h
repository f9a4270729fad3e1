// JSON answers, and the error body the agent's backend client understands:
// {"message": ..., "details": ...}.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "tools/devserver/exchange.h"

namespace wexlam::devserver {

Response JsonResponse(int status, const boost::json::value& body);
// `details` is left out when empty.
Response ErrorResponse(int status, std::string_view message, std::string_view details = {});

}  // namespace wexlam::devserver
