// The reverse proxy under /ports/<id>/: every request is sent on to the
// forward's target with its body streamed, the answer comes back the same
// way, and protocol upgrades (WebSocket) become a byte pipe.
#pragma once

#include <cstddef>

#include "internal/httpserve/stream_route.h"
#include "internal/runtime/log.h"
#include "services/portforward/manager.h"
#include "services/portforward/upstream.h"

namespace wexlam::portforward {

// Bytes of a body held at once in each direction of one exchange.
inline constexpr size_t kProxyCopyBufferBytes = 64 * 1024;

// Serves one request of the agent's HTTP server whose path begins with
// "/ports/"; returns whether the client connection may carry another.
// Connections to the targets are taken from and given back to `upstreams`.
bool HandlePortForwardProxy(const runtime::LoggerPtr& logger, const PortForwardManager& forwards,
                            UpstreamPool& upstreams, httpserve::StreamRequest& request);

}  // namespace wexlam::portforward
