// The method table of one agent and the dispatcher that serves a request
// from it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <google/protobuf/message.h>

#include "internal/jsonrpc/error.h"
#include "internal/jsonrpc/message.h"
#include "internal/runtime/context.h"

namespace wexlam::jsonrpc {

// A handler's outcome: the result message (nullptr: no message, written as
// null) or the error to answer with.
using HandlerResult = std::expected<std::unique_ptr<google::protobuf::Message>, Error>;

// Serves one method. `rawParams` is the exact `params` text, empty when the
// request had none.
using MethodHandler =
    std::function<HandlerResult(const runtime::Context& ctx, std::string_view rawParams)>;

// Filled once at start and read-only afterwards, so sessions read it
// concurrently without a lock.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers `handler` under the trimmed `method`, replacing an earlier
  // handler of that name. An empty name or an empty handler is a programming
  // error and aborts ("jsonrpc: method is empty", "jsonrpc: handler is nil").
  void Register(std::string_view method, MethodHandler handler);

  // Serves `request` (already checked with IsValidRequest by the caller):
  //   - null request: -32600 "nil request" without id;
  //   - the trimmed method is looked up; a found handler runs, also for a
  //     notification (id absent or null), whose outcome is discarded;
  //   - an unknown method: -32601 unless it is a notification.
  // An exception thrown by the handler or by the conversion of its result
  // is answered with HandlerExceptionError and goes no further.
  // Returns nullopt when nothing is to be sent.
  std::optional<Response> Dispatch(const runtime::Context& ctx, const Request* request) const;

  // The handler registered under the trimmed `method`, or nullptr.
  const MethodHandler* Find(std::string_view method) const;
  bool Has(std::string_view method) const { return Find(method) != nullptr; }
  size_t Size() const { return handlers_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, MethodHandler, NameHash, std::equal_to<>> handlers_;
};

// -32603 "<trimmed method> failed: <what>", the answer to a request whose
// handling threw instead of returning an error.
Error HandlerExceptionError(std::string_view method, std::string_view what);

// Registry::Register through a pointer, aborting with "jsonrpc: registry is
// nil" when there is no registry.
void Register(Registry* registry, std::string_view method, MethodHandler handler);

}  // namespace wexlam::jsonrpc
