// The live path of the notification stream: frames that matter only at the
// moment they are produced (terminal output). Header-only so that producers
// can hold it without linking the session layer.
#pragma once

#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::core {

class LiveJSONSender {
 public:
  virtual ~LiveJSONSender() = default;
  // Delivers one compact JSON value to every attached session. May wait a
  // bounded time for a slow session (back-pressure on the producer); never
  // reports a delivery failure.
  virtual runtime::Status SendJSON(std::string_view json) = 0;
};

}  // namespace wexlam::core
