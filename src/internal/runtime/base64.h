// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wexlam::runtime {

std::string Base64Encode(std::string_view data);
// Strict decoding: padding required, no stray characters except CR and LF,
// which are skipped. nullopt when the text is not valid base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace wexlam::runtime
