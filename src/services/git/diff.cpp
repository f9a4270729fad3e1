// The diff snapshot of the review screen: staged and unstaged diffs, the
// status list and one diff per untracked file, with the statistics.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/process/command_error.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "services/git/git.h"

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

// An attributes file that marks every path as binary for diffs, for the
// lifetime of one read. git reads it at the lowest precedence, so a
// repository's own attributes still win.
class BinaryAttributesFile {
 public:
  BinaryAttributesFile() = default;
  BinaryAttributesFile(const BinaryAttributesFile&) = delete;
  BinaryAttributesFile& operator=(const BinaryAttributesFile&) = delete;
  ~BinaryAttributesFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // The "-c" value, or empty when the file cannot be made.
  std::string ConfigArg() {
    if (path_.empty() && !failed_) create();
    return path_.empty() ? std::string() : "core.attributesFile=" + path_;
  }

 private:
  void create() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/wexlam-git-attributes-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    constexpr std::string_view kText = "* -diff\n";
    if (fd < 0 || ::write(fd, kText.data(), kText.size()) != static_cast<ssize_t>(kText.size())) {
      if (fd >= 0) {
        ::close(fd);
        ::unlink(tmpl.c_str());
      }
      failed_ = true;
      return;
    }
    ::close(fd);
    path_ = tmpl;
  }
  std::string path_;
  bool failed_ = false;
};

// Every invalid UTF-8 byte becomes U+FFFD.
std::string replaceInvalidUTF8(std::string_view s) {
  if (runtime::IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [rune, size] = runtime::DecodeRune(s, i);
    if (rune < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// The per-file sections of a diff, each starting at a "diff --git " line.
std::vector<std::string_view> splitSections(std::string_view text) {
  std::vector<std::string_view> sections;
  size_t start = 0;
  size_t pos = 0;
  while (true) {
    size_t next = text.find("\ndiff --git ", pos);
    if (next == std::string_view::npos) break;
    sections.push_back(text.substr(start, next + 1 - start));
    start = pos = next + 1;
  }
  sections.push_back(text.substr(start));
  return sections;
}

// A file's diff that stays text with bytes that are not UTF-8 (a repository
// attribute forces text): its header is kept and its hunks become git's
// line for binary files without data. git apply refuses that, so no patch
// altered by the replacement can be applied; the rest of the answer stands.
std::string binaryStub(std::string_view section) {
  std::string out;
  size_t pos = 0;
  while (pos < section.size()) {
    size_t end = section.find('\n', pos);
    std::string_view line = section.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (pos > 0 && (line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("@@") ||
                    line.starts_with("GIT binary patch") || line.starts_with("Binary files "))) {
      break;
    }
    out.append(line).push_back('\n');
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  out += "Binary files differ\n";
  return replaceInvalidUTF8(out);
}

// The names a section's diff covers (old and new), for a pathspec.
std::vector<std::string> sectionNames(std::string_view repoRoot, std::string_view section) {
  std::vector<std::string> names;
  size_t eol = section.find('\n');
  names.push_back(normalizeGitDiffPath(repoRoot, extractGitDiffPath(section.substr(0, eol))));
  for (std::string_view prefix : {"\nrename from ", "\ncopy from "}) {
    size_t at = section.find(prefix);
    size_t hunk = section.find("\n@@");
    if (at == std::string_view::npos || (hunk != std::string_view::npos && at > hunk)) continue;
    size_t begin = at + prefix.size();
    size_t end = section.find('\n', begin);
    names.push_back(normalizeGitDiffPath(repoRoot, unquoteGitPath(section.substr(begin, end - begin))));
  }
  return names;
}

// Diff text that is not valid UTF-8 (a Latin-1 file that git takes for
// text) cannot travel in a text field. Those files are diffed again as
// binary, which gives an exact, applicable ASCII patch; what still is not
// UTF-8 after that (a repository attribute forcing text) becomes a binary
// line without data (binaryStub); invalid bytes that remain (names that
// git printed raw) are replaced.
std::string toUTF8Diff(const process::GitProxy& proxy, const std::string& repoRoot, std::string text,
                       const std::vector<std::string>& diffArgs, BinaryAttributesFile& attrs) {
  if (runtime::IsValidUTF8(text)) return text;
  std::vector<std::string_view> sections = splitSections(text);
  std::vector<size_t> bad;
  std::vector<std::string> args;
  if (std::string cfg = attrs.ConfigArg(); !cfg.empty()) args = {"-c", cfg, "--literal-pathspecs"};
  const size_t fixedArgs = args.size();
  for (size_t i = 0; i < sections.size(); ++i) {
    if (runtime::IsValidUTF8(sections[i])) continue;
    bad.push_back(i);
    for (auto& n : sectionNames(repoRoot, sections[i])) {
      if (!n.empty()) args.push_back(std::move(n));
    }
  }
  std::string rerun;
  std::vector<std::string_view> replacements;
  if (fixedArgs > 0) {
    std::vector<std::string> full(args.begin(), args.begin() + static_cast<long>(fixedArgs));
    full.insert(full.end(), diffArgs.begin(), diffArgs.end());  // ends with "--"
    full.insert(full.end(), args.begin() + static_cast<long>(fixedArgs), args.end());
    if (auto out = runGitCommand(proxy, repoRoot, kCommandTimeout, full)) {
      rerun = std::move(*out);
      replacements = splitSections(rerun);
    }
  }
  // Taken only when git gave exactly one file's diff per bad section.
  const bool substitute =
      replacements.size() == bad.size() &&
      std::all_of(replacements.begin(), replacements.end(), [](std::string_view r) { return r.starts_with("diff --git "); });
  std::string out;
  out.reserve(text.size());
  size_t b = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string_view piece = sections[i];
    std::string stub;
    if (b < bad.size() && bad[b] == i) {
      if (substitute) piece = replacements[b];
      if (!runtime::IsValidUTF8(piece)) piece = stub = binaryStub(piece);
      ++b;
    }
    out.append(piece);
    if (!piece.ends_with('\n') && i + 1 < sections.size()) out.push_back('\n');
  }
  return replaceInvalidUTF8(out);  // a no-op unless git printed raw names in a header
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
