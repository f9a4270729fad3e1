/*
 * Defines the error reported after a WebSocket shutdown and the request header lookup, which
 * returns the first name match in received order.
 */
#include "internal/httpserve/exchange.h"

#include <algorithm>

namespace wexlam::httpserve {

const runtime::Error ErrClosedConn = runtime::NewError("use of closed network connection");

std::optional<std::string_view> Request::Header(std::string_view name) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [k, v] : headers) {
    // Sizes are compared first, so std::equal never reads past the end of name.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

}  // namespace wexlam::httpserve
