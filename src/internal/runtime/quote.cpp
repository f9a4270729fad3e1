/*
 * Decodes, checks, writes and trims UTF-8 by hand, byte by byte, so that message text can be
 * quoted and cleaned. DecodeRune is the shared step: Quote, IsValidUTF8, TrimSpace and
 * StripControls all read one rune with it at an index and move on by the size it returns. A bad
 * byte always has size 1, so every loop still moves forward. Quote and StripControls copy valid
 * runes from the input's own bytes, not from a re-encoding. The case changes touch ASCII letters
 * only.
 */
#include "internal/runtime/quote.h"

#include <fmt/format.h>

namespace wexlam::runtime {

// Needs i < s.size(). The lead byte's range picks the continuation count and the smallest rune
// that length may hold. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with size 2. C0, C1 and
// F5 and above can never start a valid sequence, so they fall to the error branch.
DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  int rune;
  int min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; rune = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; rune = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; rune = b0 & 0x07; min = 0x10000;
  } else {
    return {-1, 1};
  }
  for (int k = 1; k <= need; ++k) {
    // A sequence cut off by the end of s is invalid.
    if (i + k >= s.size()) return {-1, 1};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (E0 80 80 decodes to 0 < 0x800), values past U+10FFFF that F4 can
  // start, and surrogates.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, need + 1};
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.rune < 0) return false;
    i += r.size;
  }
  return true;
}

// The byte count comes from r's range alone. For example, U+20AC gives E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// Approximates unicode.IsPrint for non-ASCII runes: C1 controls, the soft
// hyphen, unassigned surrogates, private-use planes' noncharacters and the
// format/separator characters are not printable.
bool IsPrintableRune(int r) {
  // The ASCII range is settled here: 0x20 to 0x7E is printable, everything lower and DEL is not.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r == 0x1680) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // This matches every rune ending in FFFE or FFFF, in any plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes skip DecodeRune.
    DecodedRune r = b < 0x80 ? DecodedRune{b, 1} : DecodeRune(s, i);
    if (r.rune < 0) {
      // Only the lead byte is escaped. The following bytes are decoded again on later passes, so
      // "\xff" comes out as \xff.
      out += fmt::format("\\x{:02x}", b);
      i += 1;
      continue;
    }
    const int c = r.rune;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrintableRune(c)) {
      // The rune's original bytes are copied unchanged.
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += fmt::format("\\U{:08x}", c);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

namespace {
// len is set only when the result is true. Invalid UTF-8 decodes to -1 and is never space.
bool IsSpaceAt(std::string_view s, size_t i, int& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r') {
    len = 1;
    return true;
  }
  if (b < 0x80) return false;
  DecodedRune r = DecodeRune(s, i);
  if (r.rune == 0x85 || r.rune == 0xA0 || r.rune == 0x1680 || (r.rune >= 0x2000 && r.rune <= 0x200A) ||
      r.rune == 0x2028 || r.rune == 0x2029 || r.rune == 0x202F || r.rune == 0x205F || r.rune == 0x3000) {
    len = r.size;
    return true;
  }
  return false;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  int len = 0;
  while (start < s.size() && IsSpaceAt(s, start, len)) start += len;
  size_t end = s.size();
  while (end > start) {
    // Walk back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    // The rune must end exactly at end. Otherwise, as with a stray continuation byte, trimming
    // stops there.
    if (IsSpaceAt(s, k, len) && k + len == end) {
      end = k;
    } else {
      break;
    }
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string StripControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    // Invalid bytes (rune -1) are kept one at a time. Tab and carriage return are removed. C1 is
    // dropped only as decoded U+0080 to U+009F, so raw bytes 0x80 to 0x9F survive as invalid
    // UTF-8.
    const bool control = (r.rune >= 0 && r.rune < 0x20 && r.rune != '\n') || (r.rune >= 0x7f && r.rune <= 0x9f);
    if (!control) out.append(s.substr(i, static_cast<size_t>(r.size)));
    i += static_cast<size_t>(r.size);
  }
  return out;
}

}  // namespace wexlam::runtime
