// PortForwardService: Port forwards to local web servers.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "internal/jsonrpc/registry.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/port_forward.pb.h"

namespace wexlam::apigen {

namespace v1 = wexlam::dev::agent::v1;

class PortForwardServiceServer {
 public:
  virtual ~PortForwardServiceServer() = default;

  virtual runtime::Result<v1::ListPortForwardsResponse> ListPortForwards(
      const runtime::Context& ctx, const google::protobuf::Empty& request) = 0;
  virtual runtime::Result<v1::PortForward> UpsertPortForward(
      const runtime::Context& ctx, const v1::UpsertPortForwardRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> DeletePortForward(
      const runtime::Context& ctx, const v1::DeletePortForwardRequest& request) = 0;
};

// Registers the PortForwardService methods with `registry`, each calling `impl`, which
// must outlive the registry. Aborts when either is null.
void RegisterPortForwardServiceJSONRPCHandlers(jsonrpc::Registry* registry, PortForwardServiceServer* impl);

}  // namespace wexlam::apigen
