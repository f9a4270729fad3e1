/*
 * Tests the JSON line logger. Levels map to names in steps of four, with a signed offset from the
 * nearest name at or below, or from DEBUG for lower levels. ParseLevel reads these names in either
 * case. Records keep attribute order after time, level and msg, and a Logger writes only records
 * at or above its level, each ending in a newline.
 */
#include "internal/runtime/log.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace wexlam::runtime {
namespace {

TEST(LogTest, LevelNamesAndParsing) {
  struct Case {
    int level;
    std::string name;
  } cases[] = {{-4, "DEBUG"}, {0, "INFO"}, {4, "WARN"}, {8, "ERROR"},
               {2, "INFO+2"}, {-5, "DEBUG-1"}, {9, "ERROR+1"}, {-1, "DEBUG+3"}};
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
  EXPECT_EQ(ParseLevel("debug"), -4);
  EXPECT_EQ(ParseLevel("INFO+1"), 1);
  EXPECT_EQ(ParseLevel("warn-2"), 2);
  EXPECT_EQ(ParseLevel("verbose"), std::nullopt);
  EXPECT_EQ(ParseLevel("INFO+"), std::nullopt);
  EXPECT_EQ(ParseLevel(""), std::nullopt);
}

TEST(LogTest, RecordShapeKeepsAttributeOrder) {
  Attr attrs[] = {{"error", "x \"y\""}, {"sequence", boost::json::value(12)}, {"a", boost::json::value(true)}};
  EXPECT_EQ(Logger::FormatRecord("T", 4, "m\n", attrs, 3),
            R"({"time":"T","level":"WARN","msg":"m\n","error":"x \"y\"","sequence":12,"a":true})");
}

TEST(LogTest, WritesOnlyAtOrAboveLevel) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Logger logger(0, {fds[1]});
    logger.Debug("hidden");
    logger.Info("shown", {{"k", "v"}});
  }
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(R"("level":"INFO","msg":"shown","k":"v"})"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

TEST(LogTest, TimeIsRfc3339WithMillis) {
  std::string t = NowRFC3339Millis();
  // 2026-12-15T02:43:57.123Z or with +hh:mm
  ASSERT_GE(t.size(), 24u);
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], '.');
}

}  // namespace
}  // namespace wexlam::runtime
