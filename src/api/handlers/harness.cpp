// HarnessService, and the model methods of PromptService.
#include "api/handlers/wexlam_dev_service.h"

namespace wexlam::handlers {

// Resolves the harness first: HARNESS_UNSPECIFIED picks the first configured one, and an unknown
// value fails with the unsupported-harness error.
runtime::Result<v1::ListModelsResponse> WexlamDevService::ListModels(const runtime::Context& ctx,
                                                                     const v1::ListModelsRequest& req) {
  auto h = ResolveHarness(req.harness());
  if (!h) return runtime::Fail(h.error());
  auto list = h->second->ListModels(ctx);
  if (!list) return runtime::Fail(list.error());
  v1::ListModelsResponse resp;
  // The response echoes the requested enum value, so an UNSPECIFIED request is answered as
  // UNSPECIFIED, not as the harness that was actually used.
  resp.set_harness(req.harness());
  // Models keep the order the harness lists them in. If no listed id equals CurrentModel,
  // current_model is left unset.
  for (const auto& m : list->Models) {
    v1::Model* out = resp.add_available_models();
    out->set_model_id(m.ID);
    out->set_name(m.Name);
    // The last listed model with the current id wins.
    if (m.ID == list->CurrentModel) *resp.mutable_current_model() = *out;
  }
  return resp;
}

runtime::Result<google::protobuf::Empty> WexlamDevService::SetModel(const runtime::Context& ctx,
                                                                    const v1::SetModelRequest& req) {
  auto h = ResolveHarness(req.harness());
  if (!h) return runtime::Fail(h.error());
  // The value the harness returns, not the raw requested id, is what the prompt coordinator
  // records. On failure the coordinator is left unchanged.
  auto selected = h->second->SetModel(ctx, req.model_id());
  if (!selected) return runtime::Fail(selected.error());
  promptSession_->SetCurrentModel(*selected);
  return google::protobuf::Empty();
}

runtime::Result<v1::GetHarnessVersionResponse> WexlamDevService::GetHarnessVersion(
    const runtime::Context&, const v1::GetHarnessVersionRequest& req) {
  auto h = ResolveHarness(req.harness());
  if (!h) return runtime::Fail(h.error());
  auto version = h->second->Version();
  if (!version) return runtime::Fail(version.error());
  v1::GetHarnessVersionResponse resp;
  resp.set_harness(req.harness());
  resp.set_version(std::move(*version));
  return resp;
}

runtime::Result<v1::UpdateHarnessResponse> WexlamDevService::UpdateHarness(const runtime::Context&,
                                                                           const v1::UpdateHarnessRequest& req) {
  auto h = ResolveHarness(req.harness());
  if (!h) return runtime::Fail(h.error());
  // Update reports two outcomes differently. An error fails the call, while a false result returns
  // a normal response with success false.
  auto ok = h->second->Update();
  if (!ok) return runtime::Fail(ok.error());
  v1::UpdateHarnessResponse resp;
  resp.set_harness(req.harness());
  resp.set_success(*ok);
  return resp;
}

}  // namespace wexlam::handlers
