#include "utils/tunnel/session_id.h"

#include <algorithm>

#include "internal/runtime/quote.h"

namespace wexlam::tunnel {
namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "invalid byte: U+0067 'g'": the offending byte as a code point, with the
// character itself when it is printable (the byte is read as Latin-1).
runtime::Error InvalidHexByte(unsigned char c) {
  std::string text = fmt::format("invalid byte: U+{:04X}", static_cast<unsigned>(c));
  const bool printable = (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    text += " '";
    runtime::AppendRune(text, static_cast<char32_t>(c));
    text += "'";
  }
  return runtime::NewError(std::move(text));
}

// Decodes all of `digits` (so a bad digit past the 16th byte still fails)
// and keeps the first kSessionIDBytes bytes. A bad digit is reported before
// an odd length.
runtime::Status DecodeHexInto(std::string_view digits, std::span<char, kSessionIDBytes> field) {
  size_t out = 0;
  size_t i = 0;
  for (; i + 1 < digits.size(); i += 2) {
    const auto a = static_cast<unsigned char>(digits[i]);
    const auto b = static_cast<unsigned char>(digits[i + 1]);
    const int hi = HexValue(a);
    if (hi < 0) return runtime::Fail(InvalidHexByte(a));
    const int lo = HexValue(b);
    if (lo < 0) return runtime::Fail(InvalidHexByte(b));
    if (out < field.size()) field[out++] = static_cast<char>((hi << 4) | lo);
  }
  if (i < digits.size()) {
    const auto last = static_cast<unsigned char>(digits[i]);
    if (HexValue(last) < 0) return runtime::Fail(InvalidHexByte(last));
    return runtime::Fail(runtime::NewError("odd length hex string"));
  }
  return runtime::Ok();
}

}  // namespace

runtime::Status EncodeSessionID(std::string_view id, uint8_t& kind,
                                std::span<char, kSessionIDBytes> field) {
  std::fill(field.begin(), field.end(), '\0');
  std::string_view digits = id;
  kind = kSessionKindCoding;
  // "s:" is tested first; the two prefixes cannot both match anyway.
  if (digits.starts_with(kSocksPrefix)) {
    kind = kSessionKindSocks;
    digits.remove_prefix(kSocksPrefix.size());
  } else if (digits.starts_with(kProxyPrefix)) {
    kind = kSessionKindProxy;
    digits.remove_prefix(kProxyPrefix.size());
  }
  if (digits.empty()) return runtime::Ok();
  return DecodeHexInto(digits, field);
}

std::string DecodeSessionID(uint8_t kind, std::span<const char, kSessionIDBytes> field) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 + 2 * kSessionIDBytes);
  if (kind == kSessionKindSocks) {
    id += kSocksPrefix;
  } else if (kind == kSessionKindProxy) {
    id += kProxyPrefix;
  }
  for (char c : field) {
    const auto b = static_cast<unsigned char>(c);
    id += kDigits[b >> 4];
    id += kDigits[b & 0x0F];
  }
  return id;
}

}  // namespace wexlam::tunnel
