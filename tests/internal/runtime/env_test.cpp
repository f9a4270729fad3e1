/*
 * Checks the environment readers and the JSON member helpers. LookupEnv and ProcessEnv keep a
 * variable's raw text and tell unset apart from blank, while EnvTrimmed strips surrounding
 * whitespace. JsonMember treats a missing key and a null value alike, and JsonInt64 accepts only
 * integers that fit in int64_t.
 */
#include "internal/runtime/env.h"

#include <stdlib.h>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/runtime/json_member.h"

namespace wexlam::runtime {
namespace {

// A set but blank variable is not an unset one for LookupEnv (the
// configuration tells them apart); EnvTrimmed reads both as "".
TEST(EnvTest, SetBlankAndUnsetVariables) {
  // The variable is unset first so that a value left in the environment cannot change the results.
  const std::string name = "WEXLAM_ENV_TEST_VALUE";
  ::unsetenv(name.c_str());
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(EnvTrimmed(name), "");
  EXPECT_EQ(ProcessEnv()(name), std::nullopt);

  ::setenv(name.c_str(), "", 1);
  EXPECT_EQ(LookupEnv(name), "");
  EXPECT_EQ(EnvTrimmed(name), "");

  ::setenv(name.c_str(), " \tgpt-5 \n", 1);
  EXPECT_EQ(LookupEnv(name), " \tgpt-5 \n");
  EXPECT_EQ(EnvTrimmed(name), "gpt-5");
  EXPECT_EQ(ProcessEnv()(name), " \tgpt-5 \n");
  ::unsetenv(name.c_str());
}

TEST(JsonMemberTest, MissingOrNullIsAbsentAndIntegersFitInt64) {
  boost::json::object obj{{"null", nullptr}, {"zero", 0}, {"text", "7"}};
  EXPECT_EQ(JsonMember(obj, "missing"), nullptr);
  EXPECT_EQ(JsonMember(obj, "null"), nullptr);
  ASSERT_NE(JsonMember(obj, "zero"), nullptr);
  EXPECT_EQ(JsonInt64(*JsonMember(obj, "zero")), 0);

  const struct {
    boost::json::value v;
    std::optional<int64_t> want;
  } cases[] = {
      {boost::json::value(int64_t{-5}), -5},
      {boost::json::value(uint64_t{INT64_MAX}), INT64_MAX},
      {boost::json::value(uint64_t{INT64_MAX} + 1), std::nullopt},
      {boost::json::value(1.5), std::nullopt},
      {boost::json::value("7"), std::nullopt},
      {boost::json::value(true), std::nullopt},
  };
  // The serialized value names any failing case. One past INT64_MAX as uint64, a double, a string
  // and a bool all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(JsonInt64(c.v), c.want) << boost::json::serialize(c.v);
}

}  // namespace
}  // namespace wexlam::runtime
