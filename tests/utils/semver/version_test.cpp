/*
 * Checks that Parse accepts v-prefixed major.minor.patch versions with optional -rc.N and -dev
 * suffixes and prints them back canonically through both String forms. It also checks that Parse
 * rejects every other shape with one fixed message, and that LessThan orders by numbers before
 * release stage. Expected Version values list major, minor, patch, the rc number, then the rc and
 * dev flags.
 */
#include "utils/semver/version.h"

#include <gtest/gtest.h>

namespace wexlam::semver {
namespace {

TEST(VersionTest, ParseAcceptsEveryShapeAndPrintsItBack) {
  struct Case {
    std::string_view text;
    Version want;
  };
  const Case cases[] = {
      {"v0.0.4", {0, 0, 4, 0, false, false}},
      {"v1.2.3-rc.4", {1, 2, 3, 4, true, false}},
      {"v1.2.3-dev", {1, 2, 3, 0, false, true}},
      {"v1.2.3-rc.4-dev", {1, 2, 3, 4, true, true}},
      {"v10.20.30", {10, 20, 30, 0, false, false}},
      {"v2147483647.0.0", {2147483647, 0, 0, 0, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(String(*v), c.text);
    EXPECT_EQ(v->String(), c.text);
  }
}

TEST(VersionTest, LeadingZerosParseButPrintCanonically) {
  auto v = Parse("v01.002.3-rc.04");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(String(*v), "v1.2.3-rc.4");
}

TEST(VersionTest, ParseRejectsMalformedText) {
  // Refused shapes include a missing or upper-case v, the wrong part count, rc without a number,
  // dev before rc, surrounding whitespace, signs, empty parts, a major one past 2147483647, an
  // oversized rc number and a non-ASCII digit.
  const std::string_view bad[] = {
      "",          "1.2.3",          "v1.2",          "v1.2.3.4",     "V1.2.3",
      "v1.2.3-rc", "v1.2.3-rc.",     "v1.2.3-rc.x",   "v1.2.3-dev-rc.1", "v1.2.3-beta",
      " v1.2.3",   "v1.2.3 ",        "v1.2.3-dev\n",  "v-1.2.3",      "v+1.2.3",
      "v1..3",     "v2147483648.0.0", "v1.2.3-rc.99999999999", "v１.2.3",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "invalid version format: " + std::string(text));
  }
}

TEST(VersionTest, LessThanOrdersNumbersThenStage) {
  // Each version is older than every later one in the list.
  const std::string_view ordered[] = {
      "v0.9.9",       "v1.0.0-dev",   "v1.0.0-rc.1-dev", "v1.0.0-rc.1",
      "v1.0.0-rc.2",  "v1.0.0-rc.10", "v1.0.0",          "v1.0.1-dev",
      "v1.0.1",       "v1.2.0",       "v1.10.0",         "v2.0.0-dev",
  };
  // Every pair is compared, each version with itself included, so LessThan must be strict; the
  // list puts dev before rc, rc before the release, and compares rc numbers as numbers (rc.10
  // after rc.2).
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      Version a = *Parse(ordered[i]);
      Version b = *Parse(ordered[j]);
      EXPECT_EQ(LessThan(a, b), i < j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(VersionTest, DevOfNextMajorIsNotOlderThanPreviousRelease) {
  EXPECT_FALSE(LessThan(*Parse("v2.0.0-dev"), *Parse("v1.9.9")));
  EXPECT_TRUE(LessThan(*Parse("v1.9.9"), *Parse("v2.0.0-dev")));
}

}  // namespace
}  // namespace wexlam::semver
