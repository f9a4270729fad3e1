// One kept connection of the /ports/ reverse proxy to a forward's target
// (see upstream.h). Kept apart so that only the proxy and the pool pay for
// Asio's TLS headers.
#pragma once

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "internal/runtime/context.h"

namespace wexlam::portforward {

// One connection to a target. The io_context is the socket's own: blocking
// calls do not run it, and an upgraded connection runs it on its request's
// task alone.
struct UpstreamConn {
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::socket socket{io};
  // Over `socket`, for https targets.
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  // Bytes of the target read past the last answer; a connection that has
  // any is not reused.
  boost::beast::flat_buffer buffer;
  // Taken from the pool: the target may have closed it meanwhile.
  bool reused = false;
  runtime::Clock::time_point idleSince{};

  // Whether the idle connection can carry another request: the target has
  // neither closed it nor sent anything unasked.
  bool Reusable();
};

}  // namespace wexlam::portforward
