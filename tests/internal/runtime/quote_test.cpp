/*
 * Table tests for the runtime string helpers. Quote must match Go's quoting. IsValidUTF8 and
 * TrimSpace must work per UTF-8 sequence. StripControls must drop control characters but keep line
 * breaks. Base64 must round-trip and reject malformed input.
 */
#include "internal/runtime/quote.h"

#include <gtest/gtest.h>

namespace wexlam::runtime {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  // Each case pairs an input with its exact quoted form. The expected form is written as a raw
  // literal, so the backslashes shown are the ones Quote emits.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Claude", R"("Claude")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x98\x83", "\"h\xc3\xa9llo \xe2\x98\x83\""},  // printable UTF-8 kept
      {"\xff\xfe", R"("\xff\xfe")"},                                    // invalid bytes
      {"\xc2\x85", R"("\u0085")"},                                      // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  // On failure the raw input is printed, and it may itself hold control bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, Utf8ValidationAndTrim) {
  EXPECT_TRUE(IsValidUTF8("plain \xe2\x98\x83"));
  // A lead byte whose continuation byte is missing makes the string invalid.
  EXPECT_FALSE(IsValidUTF8("\xc3"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_EQ(TrimSpace("  \t x y \n"), "x y");
  // Multi-byte sequences at both ends are trimmed, so TrimSpace recognizes white space beyond
  // ASCII.
  EXPECT_EQ(TrimSpace("\xc2\xa0z\xe3\x80\x80"), "z");
  // Input made only of spaces trims to an empty string rather than failing.
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace wexlam::runtime

#include "internal/runtime/base64.h"

namespace wexlam::runtime {
namespace {

TEST(QuoteTest, StripControlsKeepsLineBreaksAndText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain\nsecond line", "plain\nsecond line"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},                   // ESC goes, the rest is inert text
      {"\x1b]0;title\x07x", "]0;titlex"},                      // OSC with BEL
      {std::string("a\x00" "b\tc\rd\x7f", 8), "abcd"},      // C0, tab, CR, DEL
      {"x\xc2\x9b" "2Jy\xc2\x85z", "x2Jyz"},                  // C1 CSI and NEL
      {"h\xc3\xa9 \xe2\x98\x83", "h\xc3\xa9 \xe2\x98\x83"},  // printable UTF-8 kept
      {"\xff\xfe", "\xff\xfe"},                              // invalid bytes kept
  };
  // Failures print the input through Quote, so raw control bytes cannot garble the test log.
  for (const auto& c : cases) EXPECT_EQ(StripControls(c.in), c.want) << Quote(c.in);
}

TEST(Base64Test, RoundTripsAndRejectsMalformed) {
  // Lengths 0 to 6 cover each padding case. The last entry is built with an explicit length so its
  // NUL is kept as data.
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  // The decoder ignores a trailing CR/LF.
  EXPECT_EQ(Base64Decode("aGk=\r\n"), "hi");
  // The rejected inputs are: missing padding, too much padding, padding in the middle, characters
  // outside the alphabet, and data after padding.
  for (const char* bad : {"aGk", "a===", "aG=k", "!!!!", "aGk=aGk="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace wexlam::runtime
