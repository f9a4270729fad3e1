/*
 * Table tests for lexical path handling. CleanPath collapses repeated slashes and . and ..
 * components, JoinPath cleans its joined parts, and DirPath and BasePath split a path. RelPath
 * computes a relative path, or fails with a fixed message when one side is absolute and the other
 * is not, or when the base climbs above what the target can reach. A last test builds a temporary
 * directory with a symlink to check AbsPath against Getwd, EvalSymlinks resolution, and ENOENT.
 */
#include "internal/runtime/filepath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace wexlam::runtime {
namespace {

TEST(FilePath, Clean) {
  // Edge cases: an empty path becomes ".", .. above the root stays at the root, and leading .. on
  // a relative path is kept. Names that merely start with dots are ordinary components.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/c/../d", "../b/d"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/abc/def/../../..", "/"},
      {"..cache/./x", "..cache/x"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << "input " << in;
  }
}

TEST(FilePath, JoinDirBase) {
  // Empty parts are skipped, and an all-empty join stays empty rather than becoming ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("/base/", "../x/"), "/x");
  EXPECT_EQ(JoinPath("/a", "b", "", "c/."), "/a/b/c");

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // path, DirPath, BasePath
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a", ".", "a"},
      {"/a", "/", "a"},
      {"/a/b/", "/a/b", "b"},
      {"/a//b", "/a", "b"},
      {"a/b", "a", "b"},
  };
  for (const auto& [in, dir, base] : cases) {
    EXPECT_EQ(DirPath(in), dir) << "input " << in;
    EXPECT_EQ(BasePath(in), base) << "input " << in;
  }
}

TEST(FilePath, Rel) {
  const std::vector<std::tuple<std::string, std::string, std::string>> ok = {
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/a", "../.."},
      {"/a/b", "/a/bc", "../bc"},
      {"/a/b", "/a/b/..cache", "..cache"},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"a/b", "a/c/d", "../c/d"},
      {".", "a", "a"},
      {"a/b/../c", "a/b", "../b"},
      {"..", "../a", "a"},
  };
  for (const auto& [base, targ, want] : ok) {
    auto got = RelPath(base, targ);
    ASSERT_TRUE(got.has_value()) << base << " -> " << targ << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << base << " -> " << targ;
  }

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"/a", "b"}, {"a", "/b"}, {"..", "a"}, {"../..", ".."}};
  for (const auto& [base, targ] : bad) {
    auto got = RelPath(base, targ);
    ASSERT_FALSE(got.has_value()) << base << " -> " << targ;
    EXPECT_EQ(got.error().Message(), "Rel: can't make " + targ + " relative to " + base);
  }
}

TEST(FilePath, AbsAndEvalSymlinks) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("filepath-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  // The temporary directory may itself sit behind a symlink, so the expected path is built from
  // its resolved form.
  const std::string real = EvalSymlinks(root.string()).value() + "/real";

  auto abs = AbsPath("/x/../y//");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, "/y");
  auto wd = Getwd();
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(AbsPath("a/../b").value(), JoinPath(*wd, "b"));

  EXPECT_EQ(EvalSymlinks((root / "link").string()).value(), real);
  auto missing = EvalSymlinks((root / "link/nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
  fs::remove_all(root);
}

}  // namespace
}  // namespace wexlam::runtime
