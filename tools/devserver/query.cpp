/*
 * Looks a query parameter up with form decoding, so "+" and percent escapes are decoded before
 * keys are compared.
 */
#include "tools/devserver/query.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

#include "internal/runtime/quote.h"

namespace wexlam::devserver {

std::optional<std::string> QueryValue(const Request& req, std::string_view key) {
  auto params = boost::urls::parse_query(req.query);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& p : *params) {
    // A bare "key" with no "=" has no value and is skipped.
    if (!p.has_value || p.key.decode(opts) != key) continue;
    std::string value = p.value.decode(opts);
    std::string_view trimmed = runtime::TrimSpace(value);
    // A blank first match ends the search as nullopt; later parameters with the same key are not
    // tried.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace wexlam::devserver
