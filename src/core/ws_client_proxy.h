// Which HTTP proxy, if any, an outgoing WebSocket goes through, read from
// the environment the way curl reads it: for wss (TLS) https_proxy,
// HTTPS_PROXY, then all_proxy, ALL_PROXY; for ws http_proxy, HTTP_PROXY,
// then all_proxy, ALL_PROXY; no_proxy / NO_PROXY lists hosts that are
// reached directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/env.h"
#include "internal/runtime/error.h"

namespace wexlam::core {

// Looks up an environment variable; nullopt when unset.
using ProxyEnv = runtime::EnvLookup;
inline ProxyEnv ProcessProxyEnv() { return runtime::ProcessEnv(); }

struct ProxyTarget {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string user;      // decoded; empty without user-info
  std::string password;  // decoded
};

// The proxy for a connection to `host` (no brackets) over TLS or not;
// nullopt when the connection goes direct. Loopback destinations
// (localhost, 127.0.0.0/8, ::1) always go direct: a proxy elsewhere cannot
// reach this machine's loopback interface. A proxy URL without a scheme is
// taken as http://; a scheme other than http fails.
runtime::Result<std::optional<ProxyTarget>> ProxyForHost(const ProxyEnv& env, bool tls, std::string_view host);

// Whether `host` matches a no_proxy list: "*" matches everything; an entry
// matches the host itself and its subdomains (a leading "." is optional); a
// ":port" on an entry is ignored; comparison ignores case.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

}  // namespace wexlam::core
