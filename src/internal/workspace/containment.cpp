#include "internal/workspace/containment.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include "internal/runtime/filepath.h"

namespace wexlam::workspace {
namespace {

// ".." itself or anything under it: the relative path climbs out of the base.
// A name that merely begins with two dots ("..cache") stays inside.
bool LeavesBase(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

runtime::Error Outside() { return runtime::NewError(std::string(kOutsideWorkspace)); }

}  // namespace

runtime::Result<std::string> evaluateResolvedPath(std::string_view absPath) {
  std::deque<std::string> missing;
  std::string current(absPath);
  while (true) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      auto real = runtime::EvalSymlinks(current);
      if (!real) return runtime::Fail(runtime::Wrap(real.error(), "failed to evaluate path"));
      std::string result = std::move(*real);
      for (const std::string& seg : missing) result = runtime::JoinPath(result, seg);
      return result;
    }
    const int err = errno;
    if (err != ENOENT) {
      return runtime::Fail(
          runtime::Wrap(runtime::PathError("lstat", current, err), "failed to evaluate path"));
    }
    std::string parent = runtime::DirPath(current);
    // Reaching the root without finding anything that exists: nothing to
    // anchor the path to, so it cannot be shown to be inside.
    if (parent == current) return runtime::Fail(Outside());
    missing.push_front(runtime::BasePath(current));
    current = std::move(parent);
  }
}

runtime::Status ensurePathWithinBase(std::string_view absBase, std::string_view absPath) {
  // Lexical escapes ("../x", "a/../../x") are refused without touching the disk.
  auto rel = runtime::RelPath(absBase, absPath);
  if (!rel) return runtime::Fail(runtime::Wrap(rel.error(), "failed to evaluate path"));
  if (LeavesBase(*rel)) return runtime::Fail(Outside());

  // Escapes through a symbolic link inside the base. The base is evaluated
  // too, so a workspace reached through a link accepts its own files.
  auto realBase = runtime::EvalSymlinks(absBase);
  if (!realBase) {
    return runtime::Fail(runtime::Wrap(realBase.error(), "failed to evaluate workspace path"));
  }
  auto realPath = evaluateResolvedPath(absPath);
  if (!realPath) return runtime::Fail(realPath.error());

  auto realRel = runtime::RelPath(*realBase, *realPath);
  if (!realRel) return runtime::Fail(runtime::Wrap(realRel.error(), "failed to evaluate path"));
  if (LeavesBase(*realRel)) return runtime::Fail(Outside());
  return runtime::Ok();
}

}  // namespace wexlam::workspace
