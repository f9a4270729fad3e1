// The pure parts of the /ports/ reverse proxy: which forward a request
// path names, where it goes on the target, and how a target's redirect is
// turned back into a path under the forward's prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/portforward/manager.h"

namespace wexlam::portforward {

inline constexpr std::string_view kPortsPrefix = "/ports/";

struct PortForwardRequestPath {
  std::string id;
  // None: the path ends right after the id (the caller redirects to the id
  // with a "/").
  std::optional<std::string> forwardedPath;
};

// Applied to the decoded path. Nullopt when the path names no forward.
std::optional<PortForwardRequestPath> splitPortForwardRequestPath(std::string_view path);

// "host:port", the host in square brackets when it holds ":" (IPv6).
std::string portForwardTargetHost(const PortForwardRecord& rec);

// A target's Location value as the client must see it: a path from the
// target's root, or an absolute URL naming the target itself (scheme and
// host compared without regard to case), moves under `prefix`; anything
// else is returned unchanged. `value` is already trimmed.
std::string rewritePortForwardLocation(std::string_view value, std::string_view prefix, std::string_view scheme,
                                       std::string_view targetHost);

}  // namespace wexlam::portforward
