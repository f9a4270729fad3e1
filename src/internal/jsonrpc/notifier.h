// How services push notifications to the sessions, without knowing them.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::jsonrpc {

class Notifier {
 public:
  virtual ~Notifier();
  // Sends `message` as the params of a JSON-RPC notification named `method`.
  virtual runtime::Status Notify(const runtime::Context& ctx, std::string_view method,
                                 const google::protobuf::Message& message) = 0;
};

}  // namespace wexlam::jsonrpc
