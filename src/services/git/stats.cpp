// Work-tree statistics from the staged and unstaged diff texts and the
// status list. Runs no git command; every pass is linear in its input.
#include <unordered_set>

#include "internal/runtime/quote.h"
#include "services/git/git.h"

namespace wexlam::git {

namespace {

// Calls fn for every line: the pieces between "\n", the last one included.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (true) {
    size_t end = text.find('\n', pos);
    // Text that ends in a line feed yields a last empty piece, and empty text yields one call with
    // an empty piece; callers must tolerate that trailing empty line.
    if (end == std::string_view::npos) {
      fn(text.substr(pos));
      return;
    }
    fn(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// An entry whose counts are both zero (a section with no added or removed lines) does not count as
// a change, just like a missing entry.
bool hasGitFileDiffStats(const LineCounts* c) { return c != nullptr && (c->Added > 0 || c->Removed > 0); }

}  // namespace

// The pointer aims into Counts and stays valid only while no entry is added or erased.
const LineCounts* GitFileDiffStats::Find(const std::string& path) const {
  auto it = Counts.find(path);
  return it == Counts.end() ? nullptr : &it->second;
}

int64_t countGitDiffHunks(std::string_view text) {
  // Blank or white-space-only text has no hunks. Otherwise every line beginning with "@@" counts
  // as one hunk header.
  if (runtime::TrimSpace(text).empty()) return 0;
  int64_t n = 0;
  forEachLine(text, [&](std::string_view line) { n += line.starts_with("@@") ? 1 : 0; });
  return n;
}

GitFileDiffStats parseGitPatchLineStats(std::string_view repoRoot, std::string_view text) {
  GitFileDiffStats stats;
  if (runtime::TrimSpace(text).empty()) return stats;
  LineCounts* current = nullptr;  // unordered_map keeps element addresses stable
  std::string currentPath;
  bool inHeader = false;        // between "diff --git" and the first hunk
  bool createdByHeader = false;  // the current entry was entered by this header

  // try_emplace keeps the counts of a path seen in an earlier section, and Order records only its
  // first appearance. createdByHeader is true only when this call made the entry, which the rename
  // branch relies on.
  auto enter = [&](std::string path) {
    auto [it, inserted] = stats.Counts.try_emplace(path);
    if (inserted) stats.Order.push_back(path);
    current = &it->second;
    createdByHeader = inserted;
    currentPath = std::move(path);
  };

  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with("diff --git ")) {
      std::string path = normalizeGitDiffPath(repoRoot, extractGitDiffPath(line));
      // Cleared first so that a header whose path cannot be extracted or normalised does not add
      // its lines to the previous file.
      current = nullptr;
      inHeader = true;
      if (!path.empty()) enter(std::move(path));
      return;
    }
    if (current == nullptr) return;
    if (inHeader && (line.starts_with("rename to ") || line.starts_with("copy to "))) {
      // The new name stated on its own line: exact also when the header with
      // unquoted names and spaces could not be split reliably.
      std::string_view raw = line.substr(line.find(" to ") + 4);
      std::string path = normalizeGitDiffPath(repoRoot, unquoteGitPath(raw));
      if (path.empty() || path == currentPath) return;
      // The header's guess is dropped only if this header created it and nothing was counted yet.
      // An entry from an earlier section is kept. pop_back removes the right name because a fresh
      // insertion is always the last one in Order.
      if (createdByHeader && current->Added == 0 && current->Removed == 0) {
        stats.Counts.erase(currentPath);
        stats.Order.pop_back();
      }
      enter(std::move(path));
      return;
    }
    // The first hunk ends the header, so later lines are counted as content and never read as
    // "rename to" lines.
    if (line.starts_with("@@")) {
      inHeader = false;
      return;
    }
    if (line.starts_with("+++") || line.starts_with("---")) return;
    if (line.starts_with('+')) {
      ++current->Added;
    } else if (line.starts_with('-')) {
      ++current->Removed;
    }
  });
  return stats;
}

// Order of the result: status entries first, then paths seen only in the staged diff, then paths
// seen only in the unstaged diff. Blank paths and repeats are dropped.
std::vector<std::string> collectOrderedGitPaths(const std::vector<GitFileStatus>& fileStatuses,
                                                const GitFileDiffStats& staged, const GitFileDiffStats& unstaged) {
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> seen;
  auto add = [&](const std::string& p) {
    if (runtime::TrimSpace(p).empty() || seen.contains(p)) return;
    paths.push_back(p);
    seen.insert(p);  // views into the inputs, which outlive this call
  };
  for (const auto& st : fileStatuses) add(st.Path);
  for (const auto& p : staged.Order) add(p);
  for (const auto& p : unstaged.Order) add(p);
  return paths;
}

GitStatsSnapshot BuildGitStatsSnapshot(const std::string& repoRoot, std::string_view stagedDiff,
                                       std::string_view unstagedDiff, const std::vector<GitFileStatus>& fileStatuses) {
  const GitFileDiffStats staged = parseGitPatchLineStats(repoRoot, stagedDiff);
  const GitFileDiffStats unstaged = parseGitPatchLineStats(repoRoot, unstagedDiff);
  std::unordered_map<std::string_view, const GitFileStatus*> byPath;
  for (const auto& st : fileStatuses) byPath[st.Path] = &st;  // a repeated path: the last entry wins

  GitStatsSnapshot s;
  s.RepoRoot = repoRoot;
  s.StagedHunkCount = countGitDiffHunks(stagedDiff);
  s.UnstagedHunkCount = countGitDiffHunks(unstagedDiff);
  s.TotalHunkCount = s.StagedHunkCount + s.UnstagedHunkCount;

  for (const std::string& path : collectOrderedGitPaths(fileStatuses, staged, unstaged)) {
    auto it = byPath.find(path);
    const GitFileStatus* st = it == byPath.end() ? nullptr : it->second;
    const LineCounts* sc = staged.Find(path);
    const LineCounts* uc = unstaged.Find(path);

    GitFileStatsSnapshot f;
    f.Path = path;
    // A path that is missing from the status list still counts as staged or changed when its diff
    // has lines. For example, staged counts of 3 added and 0 removed give IsStaged even when st is
    // null.
    f.IsStaged = (st != nullptr && st->IsStaged) || hasGitFileDiffStats(sc);
    f.IsChanged = (st != nullptr && st->IsChanged) || hasGitFileDiffStats(uc);
    f.IsUntracked = st != nullptr && st->IsUntracked;
    f.StagedAddedLineCount = sc ? sc->Added : 0;
    f.StagedRemovedLineCount = sc ? sc->Removed : 0;
    f.UnstagedAddedLineCount = uc ? uc->Added : 0;
    f.UnstagedRemovedLineCount = uc ? uc->Removed : 0;
    f.AddedLineCount = f.StagedAddedLineCount + f.UnstagedAddedLineCount;
    f.RemovedLineCount = f.StagedRemovedLineCount + f.UnstagedRemovedLineCount;

    const bool flagged = f.IsStaged || f.IsChanged || f.IsUntracked;
    // Only paths with no flag and no lines are skipped; since any nonzero line count already sets
    // a flag, every path kept here is flagged.
    if (!flagged && f.AddedLineCount == 0 && f.RemovedLineCount == 0) continue;
    s.TotalAddedLineCount += f.AddedLineCount;
    s.TotalRemovedLineCount += f.RemovedLineCount;
    s.StagedAddedLineCount += f.StagedAddedLineCount;
    s.StagedRemovedLineCount += f.StagedRemovedLineCount;
    s.UnstagedAddedLineCount += f.UnstagedAddedLineCount;
    s.UnstagedRemovedLineCount += f.UnstagedRemovedLineCount;
    if (flagged) {
      ++s.ChangedFileCount;
      s.ChangedPaths.push_back(path);
    }
    if (f.IsStaged) {
      ++s.StagedFileCount;
      s.StagedPaths.push_back(path);
    }
    // Untracked files count as unstaged, and their lines come from the per-file diffs appended to
    // the unstaged text. A file both staged and changed is counted in both lists.
    if (f.IsChanged || f.IsUntracked) {
      ++s.UnstagedFileCount;
      s.UnstagedPaths.push_back(path);
    }
    s.Files.push_back(std::move(f));
  }
  return s;
}

}  // namespace wexlam::git
