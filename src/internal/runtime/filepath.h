// Lexical path helpers for slash-separated Unix paths, with the semantics
// message texts and path checks rely on: Clean folds "//", "." and ".."
// without touching the file system, and Rel computes the relative path
// between two cleaned paths.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::runtime {

// The shortest lexically equivalent path: repeated slashes become one, "."
// elements go, an inner ".." removes the element before it, ".." right after
// the root is dropped, and trailing slashes go (except the root itself).
// An empty path becomes ".".
std::string CleanPath(std::string_view path);

// The XDG base directory rule shared by every file the agent keeps under
// the user's directories: `xdgValue` (the value of a variable such as
// XDG_CONFIG_HOME) counts only when it is an absolute path (the XDG base
// directory rules ignore a relative one); otherwise `home` joined with
// `homeRelative` (".config"). Empty when neither gives a directory (no
// absolute value and an empty home).
std::string XdgBaseDir(std::string_view xdgValue, std::string_view home, std::string_view homeRelative);

// "path contains a NUL byte": a path handed to the system ends at its first
// NUL, so "a\0b" would silently name "a". Paths from a peer are checked
// with CheckNoNul before use.
extern const Error ErrNulInPath;
Status CheckNoNul(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d);

inline bool IsAbsPath(std::string_view path) { return path.starts_with('/'); }

// All but the last element, cleaned ("." for a bare name, "/" for the root).
std::string DirPath(std::string_view path);

// The last element after trailing slashes are removed; "." for an empty
// path and "/" for a path of slashes only.
std::string BasePath(std::string_view path);

// The path of `target` relative to `base`, so that JoinPath(base, result)
// equals CleanPath(target). Fails when one is absolute and the other is not,
// or when `base` has a ".." element that `target` does not share.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// The current directory. $PWD is preferred when it names the same directory
// (so a directory reached through a symbolic link keeps the name the user
// gave it); otherwise the kernel's answer.
Result<std::string> Getwd();

// An absolute, cleaned form of `path`, relative paths taken from Getwd().
Result<std::string> AbsPath(std::string_view path);

// The path with every symbolic link replaced by its target (realpath).
// The path must exist.
Result<std::string> EvalSymlinks(std::string_view path);

}  // namespace wexlam::runtime
