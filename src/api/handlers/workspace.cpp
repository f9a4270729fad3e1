// WorkspaceService: the working directory and the file operations.
#include "api/handlers/wexlam_dev_service.h"
#include "internal/jsonrpc/json_text.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "internal/workspace/paths.h"
#include "services/fs/fs_service.h"

namespace wexlam::handlers {


// Trims surrounding white space first, so "" and "  " both become "." and name the working
// directory itself. The directory is read once under its lock, so a concurrent SetWorkingDirectory
// affects only later calls.
runtime::Result<std::string> WexlamDevService::ResolveRequestPath(std::string_view path) const {
  std::string_view trimmed = runtime::TrimSpace(path);
  return workspace::ResolvePathRelaxed(CurrentWorkingDir(), trimmed.empty() ? "." : trimmed);
}

// Resolves against workspaceRoot_, not the current directory, and without the trimming the file
// methods apply; on error the current directory stays as it was.
runtime::Result<google::protobuf::Empty> WexlamDevService::SetWorkingDirectory(
    const runtime::Context&, const v1::SetWorkingDirectoryRequest& req) {
  auto resolved = workspace::ResolvePathRelaxed(workspaceRoot_, req.path());
  if (!resolved) return runtime::Fail(resolved.error());
  SetCurrentWorkingDir(std::move(*resolved));
  return google::protobuf::Empty();
}

runtime::Result<v1::GetWorkingDirectoryResponse> WexlamDevService::GetWorkingDirectory(
    const runtime::Context&, const google::protobuf::Empty&) {
  v1::GetWorkingDirectoryResponse resp;
  resp.set_path(CurrentWorkingDir());
  return resp;
}

runtime::Result<v1::ListDirectoryResponse> WexlamDevService::ListDirectory(const runtime::Context& ctx,
                                                                           const v1::ListDirectoryRequest& req) {
  auto dir = ResolveRequestPath(req.path());
  if (!dir) return runtime::Fail(dir.error());
  // Hidden entries are left out unless the request asks for them; a listing error fails the whole
  // call.
  auto entries = deps_.FS->ListDirectory(ctx, *dir, fs::ListDirectoryOptions{.IncludeHidden = req.include_hidden()});
  if (!entries) return runtime::Fail(entries.error());
  v1::ListDirectoryResponse resp;
  // Reserves room for every entry up front, so the repeated add_entries calls do not regrow the
  // field.
  resp.mutable_entries()->Reserve(static_cast<int>(entries->size()));
  for (auto& e : *entries) {
    v1::LsEntry* out = resp.add_entries();
    // A name that is not UTF-8 cannot travel in a text field; rather than let
    // it fail the whole listing, each invalid byte is shown as U+FFFD. Such
    // an entry is visible but cannot be opened by the name it is shown with.
    out->set_path(jsonrpc::ReplaceInvalidUTF8(runtime::JoinPath(*dir, e.Name)));
    // Any file type other than FileTypeDirectory is reported as not a directory.
    out->set_is_directory(e.Type == fs::FileTypeDirectory);
    out->set_name(jsonrpc::ReplaceInvalidUTF8(e.Name));
  }
  return resp;
}

runtime::Result<v1::ReadFileResponse> WexlamDevService::ReadFile(const runtime::Context& ctx,
                                                                 const v1::ReadFileRequest& req) {
  auto path = ResolveRequestPath(req.path());
  if (!path) return runtime::Fail(path.error());
  auto content = deps_.FS->ReadFile(ctx, *path);
  if (!content) return runtime::Fail(content.error());
  v1::ReadFileResponse resp;
  // Echoes the request's path unresolved and untrimmed, so a relative path comes back relative and
  // still carries any spaces it was sent with.
  resp.set_path(req.path());
  // Moves the content into the response instead of copying what may be a large file.
  resp.set_content(std::move(*content));
  return resp;
}

runtime::Result<google::protobuf::Empty> WexlamDevService::WriteFile(const runtime::Context& ctx,
                                                                     const v1::WriteFileRequest& req) {
  auto path = ResolveRequestPath(req.path());
  if (!path) return runtime::Fail(path.error());
  // A write error is returned as the file-system layer reported it.
  if (auto st = deps_.FS->WriteFile(ctx, *path, req.content()); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

runtime::Result<google::protobuf::Empty> WexlamDevService::CreateDirectory(const runtime::Context& ctx,
                                                                           const v1::CreateDirectoryRequest& req) {
  auto path = ResolveRequestPath(req.path());
  if (!path) return runtime::Fail(path.error());
  if (auto st = deps_.FS->CreateDirectory(ctx, *path); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

}  // namespace wexlam::handlers
