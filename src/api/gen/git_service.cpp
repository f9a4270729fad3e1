/*
 * Binds the five GitService methods into a JSON-RPC registry, pairing each schema name from
 * method_names.h with the GitServiceServer member that serves it.
 */
#include "api/gen/git_service.h"

#include "api/gen/method_names.h"
#include "api/gen/unary_handler.h"

namespace wexlam::apigen {

void RegisterGitServiceJSONRPCHandlers(jsonrpc::Registry* registry, GitServiceServer* impl) {
  using S = GitServiceServer;
  using detail::Unary;
  // The function's own name goes first; a new method also needs its own Unary line here.
  detail::RegisterService("RegisterGitServiceJSONRPCHandlers", registry, impl,
      Unary(kGitServiceGetGitDiffMethod, &S::GetGitDiff),
      Unary(kGitServiceGetGitWorktreeStatsMethod, &S::GetGitWorktreeStats),
      Unary(kGitServiceApplyGitPatchMethod, &S::ApplyGitPatch),
      Unary(kGitServiceStageGitFilesMethod, &S::StageGitFiles),
      Unary(kGitServiceUnstageGitFilesMethod, &S::UnstageGitFiles));
}

}  // namespace wexlam::apigen
