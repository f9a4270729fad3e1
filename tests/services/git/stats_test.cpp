// Work-tree statistics from diff texts and the status list.
#include <gtest/gtest.h>

#include "services/git/git.h"

namespace wexlam::git {
namespace {

// Root against which absolute diff paths such as "b/tmp/repo/n.txt" are made relative.
const std::string kRoot = "/tmp/repo";

TEST(GitStatsTest, EmptyInputGivesZeroes) {
  // A blank unstaged text counts as no diff, so every count is zero and there are no files, while
  // the root is still passed through.
  GitStatsSnapshot s = BuildGitStatsSnapshot(kRoot, "", "  \n", {});
  EXPECT_EQ(s.RepoRoot, kRoot);
  EXPECT_EQ(s.ChangedFileCount + s.TotalHunkCount + s.TotalAddedLineCount + s.TotalRemovedLineCount, 0);
  EXPECT_TRUE(s.Files.empty());
  EXPECT_TRUE(s.ChangedPaths.empty());
}

TEST(GitStatsTest, StagedAndModifiedFileCountsBothSides) {
  const std::string staged =
      "diff --git a/f.txt b/f.txt\nindex 1..2 100644\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1,3 @@\n x\n+a\n+b";
  // A removed line whose content starts with "--" is not counted; "@@" inside
  // a line is no hunk.
  const std::string unstaged =
      "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,4 +1,2 @@\n-gone\n---dashes\n x @@ y\n";
  // In the staged text, "+a" and "+b" count as added even without a final newline, and " x" counts
  // as context. In the unstaged text, "-gone" counts as removed, while "---dashes" is taken as a
  // file header and " x @@ y" as context. That gives 2 added (staged), 1 removed (unstaged) and
  // one hunk on each side.
  GitStatsSnapshot s = BuildGitStatsSnapshot(kRoot, staged, unstaged, {{"f.txt", true, true, false}});
  ASSERT_EQ(s.Files.size(), 1u);
  const auto& f = s.Files[0];
  EXPECT_EQ(f.AddedLineCount, 2);
  EXPECT_EQ(f.RemovedLineCount, 1);
  EXPECT_EQ(f.StagedAddedLineCount, 2);
  EXPECT_EQ(f.UnstagedRemovedLineCount, 1);
  EXPECT_EQ(s.StagedHunkCount, 1);
  EXPECT_EQ(s.UnstagedHunkCount, 1);
  EXPECT_EQ(s.TotalHunkCount, 2);
  EXPECT_EQ(s.ChangedPaths, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(s.StagedPaths, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(s.UnstagedPaths, std::vector<std::string>{"f.txt"});
}

TEST(GitStatsTest, UntrackedFileWithAbsoluteDiffPath) {
  const std::string unstaged =
      "diff --git a/tmp/repo/n.txt b/tmp/repo/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/tmp/repo/n.txt\n"
      "@@ -0,0 +1,5 @@\n+1\n+2\n+3\n+4\n+5\n";
  // The absolute diff path is reduced to "n.txt", so the diff counts merge with the status entry
  // instead of making a second file.
  GitStatsSnapshot s = BuildGitStatsSnapshot(kRoot, "", unstaged, {{"n.txt", false, true, true}});
  ASSERT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files[0].Path, "n.txt");
  EXPECT_FALSE(s.Files[0].IsStaged);
  EXPECT_TRUE(s.Files[0].IsChanged);
  EXPECT_TRUE(s.Files[0].IsUntracked);
  EXPECT_EQ(s.Files[0].UnstagedAddedLineCount, 5);
  EXPECT_EQ(s.UnstagedHunkCount, 1);
  EXPECT_EQ(s.UnstagedFileCount, 1);
}

TEST(GitStatsTest, BinaryAndDiffOnlyPaths) {
  const std::string staged =
      "diff --git a/img.bin b/img.bin\nnew file mode 100644\nindex 0..1\nGIT binary patch\nliteral 3\nKcmZQz\n\n"
      "diff --git a/extra.txt b/extra.txt\n--- a/extra.txt\n+++ b/extra.txt\n@@ -1 +1 @@\n-a\n+b\n";
  // The binary patch adds no lines but still marks img.bin as staged. extra.txt has no status
  // entry, so it is appended after the status paths and counted as staged, which makes
  // StagedFileCount 2.
  GitStatsSnapshot s = BuildGitStatsSnapshot(kRoot, staged, "", {{"img.bin", true, false, false}});
  ASSERT_EQ(s.Files.size(), 2u);
  EXPECT_EQ(s.Files[0].Path, "img.bin");
  EXPECT_EQ(s.Files[0].AddedLineCount, 0);
  EXPECT_EQ(s.Files[1].Path, "extra.txt");  // only in the diff: after the status paths
  EXPECT_TRUE(s.Files[1].IsStaged);
  EXPECT_EQ(s.StagedFileCount, 2);
  EXPECT_EQ(s.UnstagedFileCount, 0);
}

TEST(GitStatsTest, RenameWithSpacesCountsUnderTheNewName) {
  // The header alone cannot be split; the "rename to" line names the file.
  const std::string staged =
      "diff --git a/old name.txt b/new name.txt\nsimilarity index 80%\nrename from old name.txt\n"
      "rename to new name.txt\n--- a/old name.txt\n+++ b/new name.txt\n@@ -1 +1,2 @@\n x\n+y\n";
  // Lines are counted under the "rename to" name, and Order lists that file once.
  GitFileDiffStats st = parseGitPatchLineStats(kRoot, staged);
  EXPECT_EQ(st.Order, std::vector<std::string>{"new name.txt"});
  ASSERT_NE(st.Find("new name.txt"), nullptr);
  EXPECT_EQ(st.Find("new name.txt")->Added, 1);
}

TEST(GitStatsTest, UnchangedStatusEntryIsLeftOut) {
  // A status entry with no flag set and no diff does not become a file.
  GitStatsSnapshot s = BuildGitStatsSnapshot(kRoot, "", "", {{"same.txt", false, false, false}});
  EXPECT_TRUE(s.Files.empty());
  EXPECT_EQ(s.ChangedFileCount, 0);
}

}  // namespace
}  // namespace wexlam::git
