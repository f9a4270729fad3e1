#include "internal/process/application.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/process/lookpath.h"
#include "test_support.h"

namespace wexlam::process {
namespace {

TEST(Application, DiscoverPath) {
  testing::TempDir dir;
  std::string tool = dir.File("tool");
  testing::WriteFile(tool, "#!/bin/sh\n", true);
  std::string shPath = *LookPath("sh");

  struct Case {
    const char* name;
    Application app;
    const char* envValue;  // value of WEXLAM_TOOL_PATH, or nullptr to unset
    std::string want;      // path, or error text
    bool ok;
  };
  const Case cases[] = {
      {"absolute path wins", {"sh", "WEXLAM_TOOL_PATH", tool, ""}, "/nonexistent", tool, true},
      {"missing absolute path", {"sh", std::nullopt, "/nope/sh", ""}, nullptr,
       "application sh not found at absolute path: /nope/sh", false},
      {"blank absolute path is ignored", {"sh", std::nullopt, "  ", ""}, nullptr, shPath, true},
      {"env var", {"sh", "WEXLAM_TOOL_PATH", std::nullopt, ""}, tool.c_str(), tool, true},
      {"env var naming a missing file does not fall back to PATH",
       {"sh", "WEXLAM_TOOL_PATH", std::nullopt, ""}, "/nope/tool",
       "application sh not found at path specified by env var WEXLAM_TOOL_PATH: /nope/tool", false},
      {"empty env var searches PATH", {"sh", "WEXLAM_TOOL_PATH", std::nullopt, ""}, "", shPath, true},
      {"unset env var searches PATH", {"sh", "WEXLAM_TOOL_PATH", std::nullopt, ""}, nullptr, shPath, true},
      {"not in PATH", {"wexlam-no-such-tool", "WEXLAM_TOOL_PATH", std::nullopt, ""}, nullptr,
       "application wexlam-no-such-tool not found in system PATH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.envValue != nullptr) {
      ::setenv("WEXLAM_TOOL_PATH", c.envValue, 1);
    } else {
      ::unsetenv("WEXLAM_TOOL_PATH");
    }
    auto got = c.app.discoverPath();
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  ::unsetenv("WEXLAM_TOOL_PATH");
}

}  // namespace
}  // namespace wexlam::process
