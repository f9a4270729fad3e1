/*
 * Computes SHA-1 through OpenSSL's EVP interface and writes the 20 digest bytes as 40 lower-case
 * hexadecimal digits.
 */
#include "internal/ioutils/digest.h"

#include <openssl/evp.h>

#include <array>

#include "internal/runtime/panic.h"

namespace wexlam::ioutils {

std::string Sha1Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    runtime::Panic("fatal: SHA-1 digest unavailable from libcrypto");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte gives two digits, high nibble first: 0xa5 becomes "a5".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xf];
  }
  return hex;
}

}  // namespace wexlam::ioutils
