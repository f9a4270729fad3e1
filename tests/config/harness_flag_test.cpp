/*
 * Tests ParseHarnessFlag. A name is trimmed and matched without regard to case before it maps to a
 * harness value. Empty or blank input gives the "required" error, and any other name is quoted,
 * escaped, in the "unsupported" error with the list of accepted names.
 */
#include "config/harness_flag.h"

#include <gtest/gtest.h>

namespace wexlam::config {
namespace {

namespace v1 = dev::agent::v1;

TEST(HarnessFlagTest, KnownNamesAreTrimmedAndCaseInsensitive) {
  struct Case {
    std::string_view text;
    v1::Harness want;
  };
  // "claude" maps to the Claude Code value and "gemini" to the Gemini CLI one; tabs and newlines
  // count as spaces to trim.
  const Case cases[] = {
      {"copilot", v1::HARNESS_COPILOT},      {"  COPILOT  ", v1::HARNESS_COPILOT},
      {"cursor", v1::HARNESS_CURSOR},        {" Claude ", v1::HARNESS_CLAUDE_CODE},
      {"\tgemini\n", v1::HARNESS_GEMINI_CLI}, {"GeMiNi", v1::HARNESS_GEMINI_CLI},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = ParseHarnessFlag(c.text);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(*h, c.want);
  }
}

TEST(HarnessFlagTest, EmptyOrUnknownNamesFail) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The quoted name is the trimmed text. A quote and a backslash are escaped and byte 0x01 is
  // written as \x01, while inner spaces are kept, so "claude code" is not a match.
  const Case cases[] = {
      {"", "harness is required (expected one of: copilot, cursor, claude, gemini)"},
      {" \t\n", "harness is required (expected one of: copilot, cursor, claude, gemini)"},
      {" Claude-Code ",
       "unsupported harness \"Claude-Code\" (expected one of: copilot, cursor, claude, gemini)"},
      {"vim", "unsupported harness \"vim\" (expected one of: copilot, cursor, claude, gemini)"},
      {"a\"b\\c\x01",
       "unsupported harness \"a\\\"b\\\\c\\x01\" (expected one of: copilot, cursor, claude, "
       "gemini)"},
      {"claude code",
       "unsupported harness \"claude code\" (expected one of: copilot, cursor, claude, gemini)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = ParseHarnessFlag(c.text);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace wexlam::config
