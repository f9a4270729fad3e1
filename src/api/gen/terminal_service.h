// TerminalService: Shell tabs on pseudo-terminals.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "internal/jsonrpc/registry.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/terminal.pb.h"

namespace wexlam::apigen {

namespace v1 = wexlam::dev::agent::v1;

// Interface a terminal backend implements; RegisterTerminalServiceJSONRPCHandlers binds each pure
// virtual member to the matching kTerminalService…Method name, so adding a member also needs a
// name constant and a Unary line there.
class TerminalServiceServer {
 public:
  // Virtual, so an implementation can be destroyed through a TerminalServiceServer pointer.
  virtual ~TerminalServiceServer() = default;

  // Each member gets the call's context and its request message, and returns either a response
  // message or an error through runtime::Result.
  virtual runtime::Result<v1::GetTerminalStateResponse> GetTerminalState(
      const runtime::Context& ctx, const v1::GetTerminalStateRequest& request) = 0;
  // Answers with the opened tab itself as a v1::TerminalTab, not a wrapping response.
  virtual runtime::Result<v1::TerminalTab> OpenTerminalTab(
      const runtime::Context& ctx, const v1::OpenTerminalTabRequest& request) = 0;
  // Selecting, clearing, resizing and closing report only success or failure, with
  // google.protobuf.Empty on success.
  virtual runtime::Result<google::protobuf::Empty> SelectTerminalTab(
      const runtime::Context& ctx, const v1::SelectTerminalTabRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> ClearTerminalTab(
      const runtime::Context& ctx, const v1::ClearTerminalTabRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> ResizeTerminalTab(
      const runtime::Context& ctx, const v1::ResizeTerminalTabRequest& request) = 0;
  virtual runtime::Result<google::protobuf::Empty> CloseTerminalTab(
      const runtime::Context& ctx, const v1::CloseTerminalTabRequest& request) = 0;
};

// Registers the TerminalService methods with `registry`, each calling `impl`, which
// must outlive the registry. Aborts when either is null.
void RegisterTerminalServiceJSONRPCHandlers(jsonrpc::Registry* registry, TerminalServiceServer* impl);

}  // namespace wexlam::apigen
