#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/runtime/quote.h"
#include "services/git/git.h"
#include "services/git/utf8_diff.h"

namespace wexlam::git {

BinaryAttributesFile::~BinaryAttributesFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string BinaryAttributesFile::ConfigArg() {
  if (path_.empty() && !failed_) create();
  return path_.empty() ? std::string() : "core.attributesFile=" + path_;
}

void BinaryAttributesFile::create() {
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

namespace {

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

}  // namespace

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

}  // namespace wexlam::git
