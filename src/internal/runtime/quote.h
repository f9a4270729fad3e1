// Quoting of values in messages: double quotes with backslash escapes, the
// same rules as Go's strconv.Quote ("%q"), which message texts rely on.
#pragma once

#include <string>
#include <string_view>

namespace wexlam::runtime {

// Quote returns s in double quotes; printable UTF-8 is kept, control
// characters use \a \b \f \n \r \t \v or \xNN / \uNNNN / \UNNNNNNNN, and bytes
// that are not valid UTF-8 are written as \xNN.
std::string Quote(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns the rune and its length, or
// rune -1 and length 1 for an invalid sequence.
struct DecodedRune {
  int rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s, size_t i);

bool IsValidUTF8(std::string_view s);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Removes the control characters (C0, DEL and C1) except the line break,
// so that text from a peer printed on a terminal cannot move the cursor,
// retitle the window or start an escape sequence. Other bytes, invalid
// UTF-8 included, are kept.
std::string StripControls(std::string_view s);

// Removes leading and trailing white space (ASCII and Unicode spaces that
// strings.TrimSpace removes).
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace wexlam::runtime
