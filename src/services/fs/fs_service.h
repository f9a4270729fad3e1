// The workspace file operations behind the WorkspaceService methods:
// listing and creating directories, reading and writing whole files.
// Nothing here resolves paths: callers pass paths already resolved against
// the workspace (internal/workspace/paths.h). No state; safe from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::fs {

enum FileType : int {
  FileTypeDirectory = 1,
  // Every other kind of entry, symbolic links included (a link to a
  // directory too: the kind is the entry's own, not its target's).
  FileTypeFile = 2,
};

struct LsEntry {
  std::string Name;
  FileType Type = FileTypeFile;
};

struct ListDirectoryOptions {
  bool IncludeHidden = false;
};

// A file whose content is not valid UTF-8 cannot travel in the API's text
// `content` field without being altered, so ReadFile refuses it with
// "read <path>: file is not valid UTF-8 text" (this error in its chain).
extern const runtime::Error ErrNotText;

// The largest file ReadFile returns. Its content travels as one JSON text
// whose escapes can make it six times larger, so this bounds what one
// request can make the agent hold.
inline constexpr size_t kMaxReadFileBytes = 8u << 20;

// Permission bits of what the service creates, before the process umask.
inline constexpr unsigned kDirectoryPerm = 0755;
inline constexpr unsigned kFilePerm = 0644;

class IFSService {
 public:
  virtual ~IFSService() = default;

  // The entries of `path` sorted by name in byte order; names beginning
  // with "." are left out unless IncludeHidden. Errors of the system are
  // returned unchanged ("open <path>: no such file or directory").
  virtual runtime::Result<std::vector<LsEntry>> ListDirectory(const runtime::Context& ctx,
                                                              std::string_view path,
                                                              const ListDirectoryOptions& options) const = 0;

  // Creates one directory (kDirectoryPerm); parents are not created, an
  // existing path fails ("mkdir <path>: file exists") and is left untouched.
  virtual runtime::Status CreateDirectory(const runtime::Context& ctx, std::string_view path) const = 0;

  // The whole content of a regular file of at most kMaxReadFileBytes, as
  // text; ErrNotText when it is not valid UTF-8. A named pipe, a device or a
  // socket is refused at once ("read <path>: not a regular file"), a larger
  // file with "read <path>: file too large (the limit is N bytes)".
  virtual runtime::Result<std::string> ReadFile(const runtime::Context& ctx, std::string_view path) const = 0;

  // Makes `content` the file's whole content, creating it (kFilePerm) or
  // replacing it through a temporary file renamed over it, so a failure
  // leaves the old content and a reader never sees a partial file; an
  // existing file keeps its mode and owner. Parent directories are not
  // created.
  virtual runtime::Status WriteFile(const runtime::Context& ctx, std::string_view path,
                                    std::string_view content) const = 0;
};

class FSService final : public IFSService {
 public:
  runtime::Result<std::vector<LsEntry>> ListDirectory(const runtime::Context& ctx, std::string_view path,
                                                      const ListDirectoryOptions& options) const override;
  runtime::Status CreateDirectory(const runtime::Context& ctx, std::string_view path) const override;
  runtime::Result<std::string> ReadFile(const runtime::Context& ctx, std::string_view path) const override;
  runtime::Status WriteFile(const runtime::Context& ctx, std::string_view path,
                            std::string_view content) const override;
};

}  // namespace wexlam::fs
