// The repository that holds a directory, read and changed through the git
// program only: the diff snapshot of the review screen, the work-tree
// statistics derived from it, and the index operations (stage, unstage,
// discard by file or by patch).
//
// Every git run goes through a GitProxy with a time limit; a run that ends
// after its limit has passed counts as timed out whatever its error says.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/process/git_proxy.h"
#include "internal/runtime/error.h"

namespace wexlam::git {

using namespace std::chrono_literals;

inline constexpr auto kRevParseTimeout = 5s;
inline constexpr auto kCommandTimeout = 10s;
// Untracked files are diffed this many at a time (one git process each).
inline constexpr int kUntrackedDiffWorkers = 4;

// One entry of git's short status.
struct GitFileStatus {
  std::string Path;  // relative to the repository root; for a rename the new name
  bool IsStaged = false;
  bool IsChanged = false;
  bool IsUntracked = false;
  friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
};

struct GitFileStatsSnapshot {
  std::string Path;
  bool IsStaged = false;
  bool IsChanged = false;
  bool IsUntracked = false;
  int64_t AddedLineCount = 0;
  int64_t RemovedLineCount = 0;
  int64_t StagedAddedLineCount = 0;
  int64_t StagedRemovedLineCount = 0;
  int64_t UnstagedAddedLineCount = 0;
  int64_t UnstagedRemovedLineCount = 0;
};

struct GitStatsSnapshot {
  std::string RepoRoot;
  int64_t ChangedFileCount = 0;
  int64_t StagedFileCount = 0;
  int64_t UnstagedFileCount = 0;
  int64_t TotalHunkCount = 0;
  int64_t StagedHunkCount = 0;
  int64_t UnstagedHunkCount = 0;
  int64_t TotalAddedLineCount = 0;
  int64_t TotalRemovedLineCount = 0;
  int64_t StagedAddedLineCount = 0;
  int64_t StagedRemovedLineCount = 0;
  int64_t UnstagedAddedLineCount = 0;
  int64_t UnstagedRemovedLineCount = 0;
  std::vector<std::string> ChangedPaths;
  std::vector<std::string> StagedPaths;
  std::vector<std::string> UnstagedPaths;
  std::vector<GitFileStatsSnapshot> Files;
};

struct GitDiffSnapshot {
  std::string RepoRoot;
  std::string Diff;          // staged, an empty line, unstaged
  std::string StagedDiff;    // index against HEAD
  std::string UnstagedDiff;  // work tree against index, then one diff per untracked file
  std::vector<GitFileStatus> FileStatuses;
  GitStatsSnapshot WorktreeStats;
};

// The proxy the agent uses: real git through the ExecRunner.
const process::GitProxy& DefaultGitProxy();

// ---- Commands (command.cpp) ----

// The text that explains a failed command: trimmed stderr, else trimmed stdout.
std::string commandOutputMessage(std::string_view stdoutText, std::string_view stderrText);

// Runs git in `directory`; standard output on success. Errors: "git <args>
// timed out", "git <args> failed: <message>" or "git <args> failed: <cause>".
runtime::Result<std::string> runGitCommand(const process::GitProxy& proxy, const std::string& directory,
                                           runtime::Clock::duration limit, const std::vector<std::string>& args);

runtime::Result<std::string> ResolveGitRepoRoot(const process::GitProxy& proxy, const std::string& directory);
runtime::Result<bool> gitHeadExists(const process::GitProxy& proxy, const std::string& repoRoot);

// ---- Parsing (parse.cpp) ----

// Parses `git status --short --untracked-files=all -z`: entries "XY path",
// NUL-terminated, a rename or copy followed by its old name as an extra
// entry. Names are raw bytes, never quoted.
runtime::Result<std::vector<GitFileStatus>> parseGitFileStatuses(std::string_view output);

// Splits NUL-separated names (ls-files -z), dropping empty pieces.
std::vector<std::string> splitNulList(std::string_view output);

// Undoes git's C-style quoting of a name ("a\tb", "\303\251", "\""); text
// without surrounding double quotes is returned as it is.
std::string unquoteGitPath(std::string_view text);

// The path of a "diff --git " header line (the new name, without "b/" or
// "a/"); names git quoted are unquoted. An ambiguous unquoted rename header
// with spaces yields a best guess that the "rename to" line corrects.
std::string extractGitDiffPath(std::string_view line);

// Maps the path of a diff to a repository-relative one (absolute paths
// printed without their leading "/" included).
std::string normalizeGitDiffPath(std::string_view repoRoot, std::string_view path);

// The name in a quoted-or-plain form that marshals as UTF-8 text: valid
// UTF-8 names are kept, others are quoted the way git quotes them.
std::string DisplayPath(std::string_view path);

// ---- Statistics (stats.cpp) ----

struct LineCounts {
  int64_t Added = 0;
  int64_t Removed = 0;
};

// Per-path line counts in order of first appearance.
struct GitFileDiffStats {
  std::vector<std::string> Order;
  std::unordered_map<std::string, LineCounts> Counts;
  const LineCounts* Find(const std::string& path) const;
};

int64_t countGitDiffHunks(std::string_view text);
GitFileDiffStats parseGitPatchLineStats(std::string_view repoRoot, std::string_view text);
std::vector<std::string> collectOrderedGitPaths(const std::vector<GitFileStatus>& fileStatuses,
                                                const GitFileDiffStats& staged, const GitFileDiffStats& unstaged);
GitStatsSnapshot BuildGitStatsSnapshot(const std::string& repoRoot, std::string_view stagedDiff,
                                       std::string_view unstagedDiff, const std::vector<GitFileStatus>& fileStatuses);

// ---- The snapshot (diff.cpp) ----

runtime::Result<GitDiffSnapshot> ReadGitDiff(const process::GitProxy& proxy, const std::string& directory);
inline runtime::Result<GitDiffSnapshot> ReadGitDiff(const std::string& directory) {
  return ReadGitDiff(DefaultGitProxy(), directory);
}

// ---- Index operations (index.cpp) ----

// mode: "stage", "unstage" or "discard". git apply checks every hunk before
// it writes anything, so a patch that does not apply exactly leaves the
// index and the work tree as they were; a text in which git finds no change
// at all is refused too.
runtime::Status ApplyGitPatch(const process::GitProxy& proxy, const std::string& directory, std::string_view patch,
                              std::string_view mode);
inline runtime::Status ApplyGitPatch(const std::string& directory, std::string_view patch, std::string_view mode) {
  return ApplyGitPatch(DefaultGitProxy(), directory, patch, mode);
}

runtime::Result<std::vector<std::string>> normalizeGitPaths(const std::vector<std::string>& paths);

// mode: "stage" or "unstage".
runtime::Status updateGitIndex(const process::GitProxy& proxy, const std::string& directory,
                               const std::vector<std::string>& paths, std::string_view mode);
inline runtime::Status StageGitFiles(const std::string& directory, const std::vector<std::string>& paths) {
  return updateGitIndex(DefaultGitProxy(), directory, paths, "stage");
}
inline runtime::Status UnstageGitFiles(const std::string& directory, const std::vector<std::string>& paths) {
  return updateGitIndex(DefaultGitProxy(), directory, paths, "unstage");
}

}  // namespace wexlam::git
