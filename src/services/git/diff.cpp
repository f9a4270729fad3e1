// The diff snapshot of the review screen: staged and unstaged diffs, the
// status list and one diff per untracked file, with the statistics.
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "internal/process/command_error.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "services/git/git.h"
#include "services/git/utf8_diff.h"

namespace wexlam::git {

namespace {

const std::vector<std::string> kStagedDiffArgs = {"diff", "--no-ext-diff", "--binary", "--cached", "--"};
const std::vector<std::string> kUnstagedDiffArgs = {"diff", "--no-ext-diff", "--binary", "--"};
// NUL-separated forms: names come raw, never quoted.
const std::vector<std::string> kStatusArgs = {"status", "--short", "--untracked-files=all", "-z"};
const std::vector<std::string> kUntrackedArgs = {"ls-files", "--others", "--exclude-standard", "-z"};

// A diff text without its final line feeds. Nothing else is cut: a last
// line's carriage return or trailing blanks are content (a CRLF file, an
// added line ending in spaces), and a patch cut from the text must still
// apply exactly.
std::string trimDiffEnd(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return std::string(s);
}

// git diff --no-index of one untracked file against /dev/null. The file is
// named relative to the repository root (git runs there), so the patch's
// names are the file's own and a hunk cut from it applies in the
// repository. Exit code 1 (the files differ) is success.
runtime::Result<std::string> runGitNoIndexDiff(const process::GitProxy& proxy, const std::string& repoRoot,
                                               const std::string& relativePath, const std::string& attrsConfig) {
  std::vector<std::string> args;
  if (!attrsConfig.empty()) args = {"-c", attrsConfig};
  for (const char* a : {"diff", "--no-index", "--binary", "--", "/dev/null"}) args.emplace_back(a);
  args.push_back(runtime::CleanPath(relativePath));

  const auto start = runtime::Clock::now();
  process::Outcome r = proxy.Run(repoRoot, kCommandTimeout, args);
  if (runtime::Clock::now() - start >= kCommandTimeout) {
    return runtime::Fail(
        runtime::Errorf("git diff timed out while reading untracked file {}", runtime::Quote(relativePath)));
  }
  if (r.Ok()) return std::move(r.result.Stdout);
  const auto* cmdErr = runtime::As<process::CommandError>(*r.err);
  if (cmdErr != nullptr && cmdErr->ExitCode == 1) return std::move(r.result.Stdout);
  std::string msg = commandOutputMessage(r.result.Stdout, r.result.Stderr);
  if (!msg.empty()) {
    return runtime::Fail(runtime::Errorf("git diff failed for {}: {}", runtime::Quote(relativePath), msg));
  }
  return runtime::Fail(
      runtime::Wrapf(*r.err, "git diff failed for {}: {}", runtime::Quote(relativePath), r.err->Message()));
}

// The untracked files' diffs, several git processes at a time, in the
// order of `files`. The first failure in that order is returned.
runtime::Result<std::vector<std::string>> untrackedDiffs(const process::GitProxy& proxy, const std::string& repoRoot,
                                                         const std::vector<std::string>& files) {
  const size_t n = files.size();
  std::vector<std::optional<runtime::Result<std::string>>> results(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // Indices are taken in increasing order, so a skipped index always
    // follows a failed one.
    for (size_t i = next++; i < n && !failed.load(); i = next++) {
      results[i] = runGitNoIndexDiff(proxy, repoRoot, files[i], "");
      if (!results[i]->has_value()) failed = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t extra = std::min<size_t>(kUntrackedDiffWorkers, n) - (n > 0 ? 1 : 0);
    for (size_t k = 0; k < extra; ++k) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread still does the rest
      }
    }
    work();
  }
  std::vector<std::string> diffs;
  diffs.reserve(n);
  for (auto& r : results) {
    if (!r) break;
    if (!r->has_value()) return runtime::Fail(r->error());
    diffs.push_back(std::move(**r));
  }
  return diffs;
}

}  // namespace

runtime::Result<GitDiffSnapshot> ReadGitDiff(const process::GitProxy& proxy, const std::string& directory) {
  auto root = ResolveGitRepoRoot(proxy, directory);
  if (!root) return runtime::Fail(root.error());
  const std::string& repoRoot = *root;

  auto head = gitHeadExists(proxy, repoRoot);
  if (!head) return runtime::Fail(head.error());
  // Without a commit git compares the index with the empty tree.
  auto staged = runGitCommand(proxy, repoRoot, kCommandTimeout, kStagedDiffArgs);
  if (!staged) return runtime::Fail(staged.error());
  auto unstaged = runGitCommand(proxy, repoRoot, kCommandTimeout, kUnstagedDiffArgs);
  if (!unstaged) return runtime::Fail(unstaged.error());
  auto statusOut = runGitCommand(proxy, repoRoot, kCommandTimeout, kStatusArgs);
  if (!statusOut) return runtime::Fail(statusOut.error());
  auto statuses = parseGitFileStatuses(*statusOut);
  if (!statuses) return runtime::Fail(statuses.error());
  auto untrackedOut = runGitCommand(proxy, repoRoot, kCommandTimeout, kUntrackedArgs);
  if (!untrackedOut) return runtime::Fail(untrackedOut.error());
  std::vector<std::string> untracked;
  for (auto& name : splitNulList(*untrackedOut)) {
    if (!runtime::TrimSpace(name).empty()) untracked.push_back(std::move(name));
  }
  auto diffs = untrackedDiffs(proxy, repoRoot, untracked);
  if (!diffs) return runtime::Fail(diffs.error());

  // git's texts are kept byte for byte (each untracked file's diff ends
  // with its line feed, a binary one with the empty line that closes its
  // data), so every section can be cut out and applied again.
  BinaryAttributesFile attrs;
  std::string stagedText = toUTF8Diff(proxy, repoRoot, std::move(*staged), kStagedDiffArgs, attrs);
  std::string unstagedText = toUTF8Diff(proxy, repoRoot, std::move(*unstaged), kUnstagedDiffArgs, attrs);
  for (size_t i = 0; i < diffs->size(); ++i) {
    std::string& d = (*diffs)[i];
    if (!runtime::IsValidUTF8(d)) {
      if (auto again = runGitNoIndexDiff(proxy, repoRoot, untracked[i], attrs.ConfigArg())) d = std::move(*again);
      if (!runtime::IsValidUTF8(d)) d = binaryStub(d);
    }
    if (!unstagedText.empty() && !unstagedText.ends_with('\n')) unstagedText.push_back('\n');
    unstagedText.append(d);
    std::string().swap(d);  // the text now lives in the answer only
  }

  GitDiffSnapshot snap;
  snap.RepoRoot = repoRoot;
  snap.StagedDiff = trimDiffEnd(stagedText);
  snap.UnstagedDiff = trimDiffEnd(unstagedText);
  std::string all = snap.StagedDiff;
  if (!snap.UnstagedDiff.empty()) {
    if (!all.empty()) all += "\n\n";
    all += snap.UnstagedDiff;
  }
  snap.Diff = trimDiffEnd(all);
  snap.FileStatuses = std::move(*statuses);
  snap.WorktreeStats = BuildGitStatsSnapshot(repoRoot, snap.StagedDiff, snap.UnstagedDiff, snap.FileStatuses);
  return snap;
}

}  // namespace wexlam::git
