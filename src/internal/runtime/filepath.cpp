/*
 * Lexical operations on slash-separated strings centre on CleanPath: JoinPath, DirPath, AbsPath
 * and RelPath normalise through it before they compare or return. Getwd, AbsPath and EvalSymlinks
 * are the only ones that touch the file system, through stat, getcwd and realpath.
 */
#include "internal/runtime/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace wexlam::runtime {

std::string XdgBaseDir(std::string_view xdgValue, std::string_view home, std::string_view homeRelative) {
  // A relative value would be taken from whatever the current directory is,
  // which puts state files into the user's repository.
  if (IsAbsPath(xdgValue)) return std::string(xdgValue);
  // Empty home gives an empty result, which the caller must handle.
  if (home.empty()) return {};
  // Example: XdgBaseDir("cfg", "/home/u", ".config") gives "/home/u/.config" because "cfg" is
  // relative.
  return std::string(home) + "/" + std::string(homeRelative);
}

const Error ErrNulInPath = NewError("path contains a NUL byte");

Status CheckNoNul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(ErrNulInPath);
  return Ok();
}


std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Slashes are skipped one by one, so "a//b" yields just "a" and "b".
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // A ".." cannot cancel an earlier kept "..": "../../x" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a leading ".." of a relative path stays
      }
      continue;                 // ".." above the root is the root
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Example: "a/.." leaves no parts and is not rooted, so the result is ".".
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string JoinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Empty elements are skipped, so JoinPath("", "b") is "b", not "/b".
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) { return JoinAll({a, b}); }
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinAll({a, b, c});
}
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return JoinAll({a, b, c, d});
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" cuts to "/" rather than ""; "a/b/" cuts to "a/b/" and cleans to
  // "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<std::string> RelPath(std::string_view basePath, std::string_view targPath) {
  std::string base = CleanPath(basePath);
  const std::string targ = CleanPath(targPath);
  if (targ == base) return std::string(".");
  // A base of "." becomes empty, so the whole target is left below it: base "." with target "a/b"
  // returns "a/b".
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Fail(Errorf("Rel: can't make {} relative to {}", targPath, basePath));
  };
  if (IsAbsPath(base) != IsAbsPath(targ)) return cannot();

  // Walk both to the first element that differs.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // For rooted paths the first elements are both empty and match, and the walk goes on past the
    // leading slash.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." at the point of divergence cannot be undone by going up: base "../a" with target "b"
  // fails.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // Example: base "/a" and target "/a/b/c" diverge once base is used up, so the rest of the
  // target, "b/c", is returned.
  if (b0 == bl) return targ.substr(t0);

  // Elements of the base are left: go up once for each, then down.
  std::string out = "..";
  for (size_t k = b0; k < bl; ++k) {
    if (base[k] == '/') out += "/..";
  }
  if (t0 != tl) {
    out += '/';
    out += std::string_view(targ).substr(t0);
  }
  return out;
}

Result<std::string> Getwd() {
  struct stat dot {};
  const bool haveDot = ::stat(".", &dot) == 0;
  // $PWD is used only when it is absolute and has the same device and inode as "."; otherwise
  // getcwd decides.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && IsAbsPath(pwd) && haveDot) {
    struct stat st {};
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  // getcwd with a null buffer allocates the string, which the unique_ptr frees.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(Wrap(ErrnoError(errno), "getwd"));
  return std::string(cwd.get());
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto wd = Getwd();
  if (!wd) return Fail(wd.error());
  return JoinPath(*wd, path);
}

Result<std::string> EvalSymlinks(std::string_view path) {
  const std::string p(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  // The error text names the op "lstat" and the path, with errno set by realpath.
  if (!real) return Fail(PathError("lstat", p, errno));
  return std::string(real.get());
}

}  // namespace wexlam::runtime
