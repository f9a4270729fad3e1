// Outgoing TCP connections for the byte pipes (stream sessions, the SOCKS5
// server): every address of the name in turn, interruptible by a context.
#pragma once

#include <memory>
#include <string>

#include "internal/ioutils/stream_conn.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::ioutils {

// Connects to host:port with no time limit of its own; ending ctx aborts
// the attempt (the context's error comes back). Errors read like "dial tcp
// 127.0.0.1:9: connect: connection refused" and wrap the OS error.
runtime::Result<std::unique_ptr<StreamConn>> DialTCP(const runtime::Context& ctx, const std::string& host, int port);

// The same, as the bare connected socket (TCP_NODELAY set).
runtime::Result<runtime::UniqueFd> DialTCPSocket(const runtime::Context& ctx, const std::string& host, int port);

}  // namespace wexlam::ioutils
