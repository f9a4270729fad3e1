// Packing of session ids into the header: the kind prefix goes into its own
// byte and the hexadecimal digits into a 16-byte field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::tunnel {

// Writes the kind of `id` to `kind` and the bytes its hex digits encode
// (first 16, zero-padded) to `field`. An empty id (or a bare prefix) leaves
// the field zero. Fails when the digits are not valid hexadecimal; `kind`
// and `field` are then unspecified.
runtime::Status EncodeSessionID(std::string_view id, uint8_t& kind,
                                std::span<char, kSessionIDBytes> field);

// Rebuilds the textual id: the prefix for `kind` (none for an unknown kind)
// and 32 lower-case hexadecimal digits.
std::string DecodeSessionID(uint8_t kind, std::span<const char, kSessionIDBytes> field);

}  // namespace wexlam::tunnel
