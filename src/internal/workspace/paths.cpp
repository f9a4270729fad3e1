/*
 * Turns a raw path string into an absolute, cleaned path on this machine. Every public entry point
 * first trims the path and refuses a blank one or one holding a NUL byte. absoluteFrom then joins
 * a relative path onto a base before making it absolute. ResolvePath and ResolvePathRelaxed share
 * resolvePath and differ only in whether ensurePathWithinBase is run. The directory functions
 * instead stat the result and require a directory, and DetectWorkspaceDir builds on them with the
 * current directory as both default and base.
 */
#include "internal/workspace/paths.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "internal/workspace/containment.h"

namespace wexlam::workspace {
namespace {

runtime::Error EmptyPath() { return runtime::NewError("path cannot be empty"); }

// rawPath joined to base when relative, then made absolute and cleaned.
runtime::Result<std::string> absoluteFrom(std::string_view base, std::string_view path) {
  // An absolute path ignores the base entirely. For example, base "/w" and "a/../b" join to
  // "/w/a/../b", which AbsPath turns into "/w/b".
  std::string joined = runtime::IsAbsPath(path) ? std::string(path) : runtime::JoinPath(base, path);
  auto abs = runtime::AbsPath(joined);
  if (!abs) return runtime::Fail(runtime::Wrap(abs.error(), "failed to resolve path"));
  return abs;
}

runtime::Result<std::string> resolvePath(std::string_view baseDir, std::string_view rawPath,
                                         bool enforceWorkspace) {
  const std::string_view path = runtime::TrimSpace(rawPath);
  if (path.empty()) return runtime::Fail(EmptyPath());
  if (auto st = runtime::CheckNoNul(path); !st) return runtime::Fail(st.error());

  // The base is made absolute too, so that the containment test compares two absolute paths; a
  // relative baseDir would be taken from the current directory.
  auto absBase = runtime::AbsPath(baseDir);
  if (!absBase) {
    return runtime::Fail(runtime::Wrap(absBase.error(), "failed to resolve working directory"));
  }
  auto absPath = absoluteFrom(*absBase, path);
  if (!absPath) return absPath;

  if (enforceWorkspace) {
    // Only the verdict of the containment test is used: on success the lexical absPath is
    // returned, not the link-evaluated path the test computed.
    if (auto st = ensurePathWithinBase(*absBase, *absPath); !st) return runtime::Fail(st.error());
  }
  return absPath;
}

}  // namespace

runtime::Result<std::string> ResolveDirectory(std::string_view baseDir, std::string_view rawPath) {
  const std::string_view path = runtime::TrimSpace(rawPath);
  if (path.empty()) return runtime::Fail(EmptyPath());
  if (auto st = runtime::CheckNoNul(path); !st) return runtime::Fail(st.error());

  // No containment test here: a directory anywhere on the machine is accepted.
  auto abs = absoluteFrom(baseDir, path);
  if (!abs) return abs;

  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes, while the returned path still
  // names the link.
  if (::stat(abs->c_str(), &st) != 0) {
    return runtime::Fail(
        runtime::Wrap(runtime::PathError("stat", *abs, errno), "directory is not accessible"));
  }
  if (!S_ISDIR(st.st_mode)) return runtime::Fail(runtime::NewError("path must be a directory"));
  return abs;
}

runtime::Result<std::string> ResolveDirectoryOrDefault(std::string_view defaultDir,
                                                       std::string_view rawPath) {
  std::string_view path = runtime::TrimSpace(rawPath);
  // The substituted default goes through ResolveDirectory's own trim and blank check, so a blank
  // defaultDir still fails with "path cannot be empty".
  if (path.empty()) path = defaultDir;
  return ResolveDirectory(defaultDir, path);
}

runtime::Result<std::string> ResolvePath(std::string_view baseDir, std::string_view rawPath) {
  return resolvePath(baseDir, rawPath, true);
}

runtime::Result<std::string> ResolvePathRelaxed(std::string_view baseDir,
                                                std::string_view rawPath) {
  return resolvePath(baseDir, rawPath, false);
}

runtime::Result<std::string> DetectWorkspaceDir(std::string_view configuredPath) {
  auto cwd = runtime::Getwd();
  if (!cwd) return runtime::Fail(runtime::Wrap(cwd.error(), "failed to resolve working directory"));
  // The current directory is both the fallback and the base for a relative configured path.
  auto dir = ResolveDirectoryOrDefault(*cwd, configuredPath);
  if (!dir) return runtime::Fail(runtime::Wrap(dir.error(), "failed to resolve workspace directory"));
  // The workspace path travels in the API's text fields (the working
  // directory, the chat state); one that is not UTF-8 would make those
  // answers fail on every call, so such a workspace is refused up front.
  if (!runtime::IsValidUTF8(*dir)) {
    return runtime::Fail(runtime::Errorf(
        "the workspace path {} is not valid UTF-8 and cannot be sent to the phone",
        runtime::Quote(*dir)));
  }
  return dir;
}

}  // namespace wexlam::workspace
