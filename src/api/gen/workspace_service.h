// WorkspaceService: Working directory and file operations.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "internal/jsonrpc/registry.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/workspace.pb.h"

namespace wexlam::apigen {

namespace v1 = wexlam::dev::agent::v1;

// Interface that an implementation provides for WorkspaceService. Each method receives a context
// and an already decoded request. It returns either the response message or an error, and the
// generated handler prefixes that error with the "WorkspaceService.Method" label.
class WorkspaceServiceServer {
 public:
  // Virtual so that an implementation can be destroyed through a base pointer.
  virtual ~WorkspaceServiceServer() = default;

  virtual runtime::Result<google::protobuf::Empty> SetWorkingDirectory(
      const runtime::Context& ctx, const v1::SetWorkingDirectoryRequest& request) = 0;
  // The request is an Empty message, so any params the caller sends carry no data for this method.
  virtual runtime::Result<v1::GetWorkingDirectoryResponse> GetWorkingDirectory(
      const runtime::Context& ctx, const google::protobuf::Empty& request) = 0;
  virtual runtime::Result<v1::ListDirectoryResponse> ListDirectory(
      const runtime::Context& ctx, const v1::ListDirectoryRequest& request) = 0;
  virtual runtime::Result<v1::ReadFileResponse> ReadFile(
      const runtime::Context& ctx, const v1::ReadFileRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> WriteFile(
      const runtime::Context& ctx, const v1::WriteFileRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> CreateDirectory(
      const runtime::Context& ctx, const v1::CreateDirectoryRequest& request) = 0;
};

// Registers the WorkspaceService methods with `registry`, each calling `impl`, which
// must outlive the registry. Aborts when either is null.
void RegisterWorkspaceServiceJSONRPCHandlers(jsonrpc::Registry* registry, WorkspaceServiceServer* impl);

}  // namespace wexlam::apigen
