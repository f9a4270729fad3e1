// Methods whose modules (git, port forwards) this
// version of the agent does not have yet: they are registered so that the
// phone sees a clear error instead of "method not found".
#include "api/handlers/wexlam_dev_service.h"

namespace wexlam::handlers {

namespace {
// Feature names passed to FeatureNotAvailable. All five git stubs share kGit and all three
// port-forward stubs share kPortForwards, so changing one string changes every matching error.
constexpr std::string_view kGit = "git support";
constexpr std::string_view kPortForwards = "port forwarding";
}  // namespace

// Each stub ignores its context and request and fails at once without reading deps_. Callers
// therefore always get the same error, whatever state the service is in.
runtime::Result<v1::GetGitDiffResponse> WexlamDevService::GetGitDiff(const runtime::Context&,
                                                                     const google::protobuf::Empty&) {
  return runtime::Fail(FeatureNotAvailable(kGit));
}
runtime::Result<v1::GetGitWorktreeStatsResponse> WexlamDevService::GetGitWorktreeStats(
    const runtime::Context&, const google::protobuf::Empty&) {
  return runtime::Fail(FeatureNotAvailable(kGit));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::ApplyGitPatch(const runtime::Context&,
                                                                         const v1::ApplyGitPatchRequest&) {
  return runtime::Fail(FeatureNotAvailable(kGit));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::StageGitFiles(const runtime::Context&,
                                                                         const v1::GitFilesRequest&) {
  return runtime::Fail(FeatureNotAvailable(kGit));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::UnstageGitFiles(const runtime::Context&,
                                                                           const v1::GitFilesRequest&) {
  return runtime::Fail(FeatureNotAvailable(kGit));
}

// The port-forward stubs never touch deps_.PortForwards, unlike the real handlers, which call
// through it.
runtime::Result<v1::ListPortForwardsResponse> WexlamDevService::ListPortForwards(const runtime::Context&,
                                                                                 const google::protobuf::Empty&) {
  return runtime::Fail(FeatureNotAvailable(kPortForwards));
}
runtime::Result<v1::PortForward> WexlamDevService::UpsertPortForward(const runtime::Context&,
                                                                     const v1::UpsertPortForwardRequest&) {
  return runtime::Fail(FeatureNotAvailable(kPortForwards));
}
runtime::Result<google::protobuf::Empty> WexlamDevService::DeletePortForward(const runtime::Context&,
                                                                             const v1::DeletePortForwardRequest&) {
  return runtime::Fail(FeatureNotAvailable(kPortForwards));
}

}  // namespace wexlam::handlers
