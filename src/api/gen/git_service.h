// GitService: Git diff, work-tree statistics and index operations.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "internal/jsonrpc/registry.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/git.pb.h"

namespace wexlam::apigen {

namespace v1 = wexlam::dev::agent::v1;

class GitServiceServer {
 public:
  virtual ~GitServiceServer() = default;

  virtual runtime::Result<v1::GetGitDiffResponse> GetGitDiff(
      const runtime::Context& ctx, const google::protobuf::Empty& request) = 0;
  virtual runtime::Result<v1::GetGitWorktreeStatsResponse> GetGitWorktreeStats(
      const runtime::Context& ctx, const google::protobuf::Empty& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> ApplyGitPatch(
      const runtime::Context& ctx, const v1::ApplyGitPatchRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> StageGitFiles(
      const runtime::Context& ctx, const v1::GitFilesRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> UnstageGitFiles(
      const runtime::Context& ctx, const v1::GitFilesRequest& request) = 0;
};

// Registers the GitService methods with `registry`, each calling `impl`, which
// must outlive the registry. Aborts when either is null.
void RegisterGitServiceJSONRPCHandlers(jsonrpc::Registry* registry, GitServiceServer* impl);

}  // namespace wexlam::apigen
