// The shape shared by every schema method's handler: decode the params into
// a fresh request message, call the implementation, wrap its error with the
// "Service.Method" label. Each service's registration function is a table of
// (method name, member function) pairs fed to RegisterService.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/jsonrpc/jsonrpc.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::apigen::detail {

// "wexlam.dev.agent.v1.GitService/GetGitDiff" -> "GitService.GetGitDiff".
std::string MethodLabel(std::string_view methodName);

// Aborts with "<function> requires a non-nil registry" or "... implementation"
// when either is missing.
void RequireNonNil(std::string_view function, const jsonrpc::Registry* registry, const void* impl);

template <typename Server, typename Req, typename Resp>
struct UnaryMethod {
  std::string_view name;
  runtime::Result<Resp> (Server::*call)(const runtime::Context&, const Req&);
};

template <typename Server, typename Req, typename Resp>
UnaryMethod<Server, Req, Resp> Unary(std::string_view name,
                                     runtime::Result<Resp> (Server::*call)(const runtime::Context&, const Req&)) {
  return {name, call};
}

template <typename Server, typename Req, typename Resp>
jsonrpc::MethodHandler MakeHandler(Server* impl, UnaryMethod<Server, Req, Resp> method) {
  return [impl, call = method.call, label = MethodLabel(method.name)](
             const runtime::Context& ctx, std::string_view rawParams) -> jsonrpc::HandlerResult {
    Req request;
    if (std::optional<jsonrpc::Error> err = jsonrpc::UnmarshalParams(rawParams, &request)) {
      return std::unexpected(std::move(*err));
    }
    runtime::Result<Resp> response = (impl->*call)(ctx, request);
    if (!response) return std::unexpected(*jsonrpc::WrapError(label, response.error()));
    // Moving a heap-free message swaps its internals; nothing is copied.
    return std::make_unique<Resp>(std::move(*response));
  };
}

// Registers the methods in the order given (the schema's order).
template <typename Server, typename... Methods>
void RegisterService(std::string_view function, jsonrpc::Registry* registry, Server* impl,
                     const Methods&... methods) {
  RequireNonNil(function, registry, impl);
  (registry->Register(methods.name, MakeHandler(impl, methods)), ...);
}

}  // namespace wexlam::apigen::detail
