// What a stream route of the Server receives: the connection itself, right
// after the request head, so that the handler can read the body and write
// the answer piece by piece, or keep the connection for an upgraded
// protocol. Kept apart from server.h so that only such handlers pay for
// Beast's headers.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/runtime/context.h"

namespace wexlam::httpserve {

struct StreamRequest {
  boost::asio::ip::tcp::socket& socket;
  // Bytes already read past the head (the start of the body, or of the next
  // request).
  boost::beast::flat_buffer& buffer;
  // The head is parsed; no body byte has been consumed.
  boost::beast::http::request_parser<boost::beast::http::string_body>& parser;
  // Ends when the server is closed.
  const runtime::Context& ctx;
  std::string remoteAddr;  // the client's IP address
  // Called when the connection stops being a request in progress (it now
  // carries an upgraded protocol): a graceful shutdown does not wait for it,
  // Close still ends it.
  std::function<void()> detach;
};

}  // namespace wexlam::httpserve
