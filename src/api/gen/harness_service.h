// HarnessService: Version and update of the harness tools.
#pragma once

#include "internal/jsonrpc/registry.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/harness.pb.h"

namespace wexlam::apigen {

namespace v1 = wexlam::dev::agent::v1;

class HarnessServiceServer {
 public:
  virtual ~HarnessServiceServer() = default;

  virtual runtime::Result<v1::GetHarnessVersionResponse> GetHarnessVersion(
      const runtime::Context& ctx, const v1::GetHarnessVersionRequest& request) = 0;
  virtual runtime::Result<v1::UpdateHarnessResponse> UpdateHarness(
      const runtime::Context& ctx, const v1::UpdateHarnessRequest& request) = 0;
};

// Registers the HarnessService methods with `registry`, each calling `impl`, which
// must outlive the registry. Aborts when either is null.
void RegisterHarnessServiceJSONRPCHandlers(jsonrpc::Registry* registry, HarnessServiceServer* impl);

}  // namespace wexlam::apigen
