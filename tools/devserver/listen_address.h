// The --listen option: "host:port", with an IPv6 host in brackets.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::devserver {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:17090";

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

runtime::Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace wexlam::devserver
