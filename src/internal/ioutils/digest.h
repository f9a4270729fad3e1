// Content digests used for identifiers.
#pragma once

#include <string>
#include <string_view>

namespace wexlam::ioutils {

// SHA-1 of `data` in lower-case hexadecimal (40 digits). libcrypto without
// SHA-1 is a broken installation: the process stops with a message.
std::string Sha1Hex(std::string_view data);

}  // namespace wexlam::ioutils
