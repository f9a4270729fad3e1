// PortForwardService: the registry's records as API messages, field for
// field.
#include "api/handlers/wexlam_dev_service.h"

namespace wexlam::handlers {

namespace {

// Copies the five record fields one for one. Nothing is validated or converted beyond the setters'
// own types.
v1::PortForward toMessage(const portforward::PortForwardRecord& rec) {
  v1::PortForward out;
  out.set_id(rec.ID);
  out.set_label(rec.Label);
  out.set_local_host(rec.LocalHost);
  out.set_local_port(rec.LocalPort);
  out.set_protocol(rec.Protocol);
  return out;
}

}  // namespace

runtime::Result<v1::ListPortForwardsResponse> WexlamDevService::ListPortForwards(const runtime::Context& ctx,
                                                                                 const google::protobuf::Empty&) {
  // Forwards keep the order the manager's List returns.
  auto list = deps_.PortForwards->List(ctx);
  if (!list) return runtime::Fail(list.error());
  v1::ListPortForwardsResponse resp;
  for (const auto& rec : *list) *resp.add_forwards() = toMessage(rec);
  return resp;
}

runtime::Result<v1::PortForward> WexlamDevService::UpsertPortForward(const runtime::Context& ctx,
                                                                     const v1::UpsertPortForwardRequest& req) {
  // Only label, host, port and protocol are taken from the request. The response is the record the
  // manager returns, including its ID.
  auto rec = deps_.PortForwards->Upsert(
      ctx, {.Label = req.label(), .LocalHost = req.local_host(), .LocalPort = req.local_port(), .Protocol = req.protocol()});
  if (!rec) return runtime::Fail(rec.error());
  return toMessage(*rec);
}

runtime::Result<google::protobuf::Empty> WexlamDevService::DeletePortForward(const runtime::Context& ctx,
                                                                             const v1::DeletePortForwardRequest& req) {
  // Deleting fails only when the manager's Delete reports an error, and that error is passed
  // through unchanged.
  if (auto st = deps_.PortForwards->Delete(ctx, req.id()); !st) return runtime::Fail(st.error());
  return google::protobuf::Empty();
}

}  // namespace wexlam::handlers
