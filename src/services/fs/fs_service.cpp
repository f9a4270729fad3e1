/*
 * Implements the workspace file operations by delegating each one to the vfs layer. Listing adds
 * only the filter for hidden names and the mapping of entry kinds, and reading adds the UTF-8
 * check before the content is returned.
 */
#include "services/fs/fs_service.h"

#include "internal/runtime/quote.h"
#include "internal/vfs/vfs.h"

namespace wexlam::fs {

const runtime::Error ErrNotText = runtime::NewError("file is not valid UTF-8 text");

runtime::Result<std::vector<LsEntry>> FSService::ListDirectory(const runtime::Context&, std::string_view path,
                                                               const ListDirectoryOptions& options) const {
  auto entries = vfs::ReadDir(path);
  if (!entries) return runtime::Fail(entries.error());
  std::vector<LsEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    // An entry with an empty name is never treated as hidden, because only a leading "." hides a
    // name.
    if (!options.IncludeHidden && !e.name.empty() && e.name.front() == '.') continue;
    // Every entry that vfs does not mark as a directory is reported as FileTypeFile.
    out.push_back({std::move(e.name), e.isDirectory ? FileTypeDirectory : FileTypeFile});
  }
  return out;
}

runtime::Status FSService::CreateDirectory(const runtime::Context&, std::string_view path) const {
  return vfs::Mkdir(path, kDirectoryPerm);
}

runtime::Result<std::string> FSService::ReadFile(const runtime::Context&, std::string_view path) const {
  // The size limit is passed down to vfs, which reports any oversize or non-regular file as an
  // error.
  auto content = vfs::ReadFile(path, kMaxReadFileBytes);
  if (!content) return runtime::Fail(content.error());
  // The proto3 JSON form of a text field cannot carry these bytes unaltered;
  // a plain answer beats a marshalling error for an ordinary binary file.
  if (!runtime::IsValidUTF8(*content)) {
    // The wrap keeps ErrNotText in the error chain, so callers can test for it, and it puts the
    // path in the message.
    return runtime::Fail(runtime::Wrapf(ErrNotText, "read {}: {}", path, ErrNotText.Message()));
  }
  return content;
}

runtime::Status FSService::WriteFile(const runtime::Context&, std::string_view path,
                                     std::string_view content) const {
  return vfs::WriteFile(path, content, kFilePerm);
}

}  // namespace wexlam::fs
