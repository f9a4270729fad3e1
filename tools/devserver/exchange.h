// The development server's routes see requests through the server library's
// exchange (internal/httpserve); these are its names here.
#pragma once

#include "internal/httpserve/exchange.h"

namespace wexlam::devserver {

using httpserve::Exchange;
using httpserve::Request;
using httpserve::Response;
using httpserve::WsMessage;
using WebSocketConn = httpserve::WebSocket;

}  // namespace wexlam::devserver
