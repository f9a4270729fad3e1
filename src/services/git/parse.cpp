// Parsing of git's status, name lists and diff headers. Each parser walks
// its input once.
#include <fmt/format.h>

#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "services/git/git.h"

namespace wexlam::git {

namespace {

constexpr std::string_view kDiffHeader = "diff --git ";

// The index of the double quote that closes the quoted name starting at
// text[0], or npos.
size_t closingQuote(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// "a/X b/X" with the same X on both sides (a change that is not a rename):
// X may then hold spaces. Returns "b/X", or an empty view.
std::string_view symmetricNewName(std::string_view rest) {
  if (rest.size() < 5 || (rest.size() - 5) % 2 != 0) return {};
  const size_t k = (rest.size() - 5) / 2;
  if (!rest.starts_with("a/") || rest.substr(2 + k, 3) != " b/") return {};
  if (rest.substr(2, k) != rest.substr(5 + k, k)) return {};
  return rest.substr(3 + k);
}

}  // namespace

runtime::Result<std::vector<GitFileStatus>> parseGitFileStatuses(std::string_view output) {
  std::vector<GitFileStatus> statuses;
  bool skipOrigin = false;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view entry = output.substr(pos, end - pos);
    pos = end + 1;
    if (skipOrigin) {  // the old name of the rename or copy before it
      skipOrigin = false;
      continue;
    }
    if (runtime::TrimSpace(entry).empty()) continue;
    if (entry.size() < 4) {
      return runtime::Fail(runtime::Errorf("unexpected git status output line {}", runtime::Quote(entry)));
    }
    const char x = entry[0];
    const char y = entry[1];
    GitFileStatus st;
    st.Path = std::string(entry.substr(3));
    st.IsStaged = x != ' ' && x != '?';
    st.IsChanged = x == '?' || y != ' ';
    st.IsUntracked = x == '?' && y == '?';
    skipOrigin = x == 'R' || x == 'C' || y == 'R' || y == 'C';
    statuses.push_back(std::move(st));
  }
  return statuses;
}

std::vector<std::string> splitNulList(std::string_view output) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    if (end > pos) names.emplace_back(output.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

std::string unquoteGitPath(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 2 >= text.size()) {
      out.push_back(c);
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      default:
        if (isOctal(e) && i + 2 < text.size() - 1 && isOctal(text[i + 1]) && isOctal(text[i + 2])) {
          out.push_back(static_cast<char>(((e - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0')));
          i += 2;
        } else {
          out.push_back(e);  // \" and \\ and anything unknown: the character itself
        }
    }
  }
  return out;
}

std::string extractGitDiffPath(std::string_view line) {
  std::string_view rest = line;
  if (rest.starts_with(kDiffHeader)) rest.remove_prefix(kDiffHeader.size());

  std::string name;
  if (rest.starts_with('"')) {
    // Quoted old name; the new name follows after one space, quoted or not.
    size_t close = closingQuote(rest);
    if (close == std::string_view::npos) return "";
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(' ')) after.remove_prefix(1);
    if (after.empty()) return "";
    name = unquoteGitPath(after);
  } else if (size_t q = rest.find(" \""); q != std::string_view::npos && rest.ends_with('"')) {
    // A plain old name never holds a double quote, so the first one opens
    // the quoted new name.
    name = unquoteGitPath(rest.substr(q + 1));
  } else if (std::string_view sym = symmetricNewName(rest); !sym.empty()) {
    name = std::string(sym);
  } else {
    // Split at single spaces into at most three pieces; the second names the
    // new file (right for names without spaces; a rename's "rename to" line
    // corrects the rest).
    size_t first = rest.find(' ');
    if (first == std::string_view::npos) return "";
    std::string_view second = rest.substr(first + 1);
    if (size_t next = second.find(' '); next != std::string_view::npos) second = second.substr(0, next);
    name = std::string(runtime::TrimSpace(second));
  }
  std::string_view n = name;
  if (n.starts_with("b/")) n.remove_prefix(2);
  if (n.starts_with("a/")) n.remove_prefix(2);
  return std::string(n);
}

std::string normalizeGitDiffPath(std::string_view repoRoot, std::string_view path) {
  if (runtime::TrimSpace(path).empty()) return "";
  std::string cleanPath = runtime::CleanPath(path);
  std::string cleanRoot = runtime::CleanPath(runtime::TrimSpace(repoRoot));
  if (runtime::IsAbsPath(cleanPath) == runtime::IsAbsPath(cleanRoot)) {
    if (auto rel = runtime::RelPath(cleanRoot, cleanPath);
        rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) {
      return *rel;
    }
  }
  std::string_view bareRoot = cleanRoot;
  if (bareRoot.starts_with('/')) bareRoot.remove_prefix(1);
  if (bareRoot.empty()) return cleanPath;
  if (cleanPath.size() > bareRoot.size() + 1 && cleanPath.starts_with(bareRoot) &&
      cleanPath[bareRoot.size()] == '/') {
    return cleanPath.substr(bareRoot.size() + 1);
  }
  return cleanPath;
}

std::string DisplayPath(std::string_view path) {
  if (runtime::IsValidUTF8(path)) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace wexlam::git
