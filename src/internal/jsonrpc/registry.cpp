/*
 * Builds and serves the method table. Register stores each handler under its trimmed name, and
 * Dispatch trims the request's method the same way. Dispatch then runs the handler on the raw
 * params text and turns its outcome into a Response through MarshalMessage. A notification still
 * runs its handler, but gets no response whether the handler succeeds, fails or throws. Exceptions
 * from the handler or from marshalling become -32603 errors that name the method.
 */
#include "internal/jsonrpc/registry.h"

#include <fmt/format.h>

#include "internal/jsonrpc/protojson.h"
#include "internal/runtime/panic.h"
#include "internal/runtime/quote.h"

namespace wexlam::jsonrpc {

Error HandlerExceptionError(std::string_view method, std::string_view what) {
  return InternalError(fmt::format("{} failed: {}", runtime::TrimSpace(method), what));
}

void Registry::Register(std::string_view method, MethodHandler handler) {
  const std::string_view name = runtime::TrimSpace(method);
  if (name.empty()) runtime::Panic("jsonrpc: method is empty");
  if (!handler) runtime::Panic("jsonrpc: handler is nil");
  // insert_or_assign lets a later registration replace an earlier one, so "ping" and " ping " end
  // up in the same slot.
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

const MethodHandler* Registry::Find(std::string_view method) const {
  // The transparent NameHash and equal_to<> allow the lookup to use the trimmed view directly,
  // without building a std::string.
  const auto it = handlers_.find(runtime::TrimSpace(method));
  return it == handlers_.end() ? nullptr : &it->second;
}

std::optional<Response> Registry::Dispatch(const runtime::Context& ctx, const Request* request) const {
  if (request == nullptr) return Response{std::nullopt, std::nullopt, NewError(kInvalidRequest, "nil request")};
  const bool notification = IsNotification(*request);
  const auto it = handlers_.find(runtime::TrimSpace(request->method));
  if (it == handlers_.end()) {
    // An unknown method called as a notification is dropped silently, since there is no id to
    // answer.
    if (notification) return std::nullopt;
    return Response{request->id, std::nullopt, MethodNotFoundError(request->method)};
  }
  // A handler or the conversion of its result may throw (std::bad_alloc on a
  // huge result, a library's own exception). That fails this request only:
  // it must not unwind through the session's thread and end the process.
  try {
    HandlerResult outcome = it->second(ctx, request->params ? std::string_view(*request->params) : std::string_view());
    if (notification) return std::nullopt;
    Response response{request->id, std::nullopt, std::nullopt};
    if (!outcome) {
      response.error = std::move(outcome.error());
      return response;
    }
    std::expected<std::string, Error> result = MarshalMessage(outcome->get());
    if (result) {
      response.result = std::move(*result);
    } else {
      response.error = std::move(result.error());
    }
    return response;
  } catch (const std::exception& e) {
    if (notification) return std::nullopt;
    return Response{request->id, std::nullopt, HandlerExceptionError(request->method, e.what())};
  } catch (...) {
    if (notification) return std::nullopt;
    return Response{request->id, std::nullopt, HandlerExceptionError(request->method, "unknown exception")};
  }
}

void Register(Registry* registry, std::string_view method, MethodHandler handler) {
  if (registry == nullptr) runtime::Panic("jsonrpc: registry is nil");
  registry->Register(method, std::move(handler));
}

}  // namespace wexlam::jsonrpc
