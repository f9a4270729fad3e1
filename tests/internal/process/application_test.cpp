/*
 * Tests how Application::discoverPath chooses an executable path and how LookPath searches PATH.
 * discoverPath tries a non-blank absolute path first, then the environment variable the
 * Application names, then PATH. A non-blank value that points nowhere is an error rather than a
 * reason to try the next step. LookPath matches only through absolute PATH entries.
 */
#include "internal/process/application.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/process/lookpath.h"
#include "test_support.h"

namespace wexlam::process {
namespace {

TEST(Application, DiscoverPath) {
  testing::TempDir dir;
  std::string tool = dir.File("tool");
  testing::WriteFile(tool, "#!/bin/sh\n", true);
  // shPath is the expected answer whenever discovery falls through to PATH.
  std::string shPath = *LookPath("sh");

  struct Case {
    const char* name;
    // The first three Application fields used here are the program name, the environment
    // variable's name, and an absolute path.
    Application app;
    const char* envValue;  // value of WEXLAM_TOOL_PATH, or nullptr to unset
    std::string want;      // path, or error text
    bool ok;
  };
  // The first row sets the variable to a missing path, yet succeeds, so the absolute path is
  // checked before the variable is read.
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
    // The process environment is set or cleared for every row, so no row sees a value left behind
    // by the one before it.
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

namespace wexlam::process {
namespace {

TEST(LookPath, SkipsEmptyAndRelativeEntries) {
  // A program in the working directory (say a repository's own `sudo`) is
  // never found through an empty or relative PATH entry.
  testing::TempDir dir;
  testing::WriteFile(dir.File("planted-tool"), "#!/bin/sh\n", true);
  std::filesystem::create_directory(dir.File("bin"));
  testing::WriteFile(dir.File("bin/planted-tool"), "#!/bin/sh\n", true);
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  const auto savedDir = std::filesystem::current_path();
  // The working directory becomes the temp dir, so an empty or relative entry, if it were used,
  // would reach the planted copies.
  std::filesystem::current_path(dir.Path());
  for (const char* path : {"", ":", "/nonexistent::/also-not", ".", "bin", "./bin:/nonexistent"}) {
    ::setenv("PATH", path, 1);
    auto found = LookPath("planted-tool");
    EXPECT_FALSE(found.has_value()) << "PATH=" << path << " found " << found.value_or("");
  }
  // An absolute entry still works.
  ::setenv("PATH", (":" + dir.File("bin")).c_str(), 1);
  auto found = LookPath("planted-tool");
  EXPECT_EQ(found.value_or(""), dir.File("bin/planted-tool"));
  // The working directory and PATH are restored so that later tests in this process see the
  // original values.
  std::filesystem::current_path(savedDir);
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace wexlam::process
