#include "services/portforward/routing.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/runtime/quote.h"

namespace wexlam::portforward {

namespace urls = boost::urls;

std::optional<PortForwardRequestPath> splitPortForwardRequestPath(std::string_view path) {
  if (!path.starts_with(kPortsPrefix) || path.size() == kPortsPrefix.size()) return std::nullopt;
  std::string_view rest = path.substr(kPortsPrefix.size());
  const size_t slash = rest.find('/');
  PortForwardRequestPath out;
  out.id = std::string(runtime::TrimSpace(rest.substr(0, slash)));
  if (out.id.empty()) return std::nullopt;
  if (slash != std::string_view::npos) out.forwardedPath = "/" + std::string(rest.substr(slash + 1));
  return out;
}

std::string portForwardTargetHost(const PortForwardRecord& rec) {
  if (rec.LocalHost.find(':') != std::string::npos) return fmt::format("[{}]:{}", rec.LocalHost, rec.LocalPort);
  return fmt::format("{}:{}", rec.LocalHost, rec.LocalPort);
}

std::string rewritePortForwardLocation(std::string_view value, std::string_view prefix, std::string_view scheme,
                                       std::string_view targetHost) {
  if (value.starts_with('/')) return std::string(prefix) + std::string(value);
  auto parsed = urls::parse_uri_reference(value);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host_and_port().empty()) return std::string(value);
  if (runtime::ToLower(parsed->scheme()) != runtime::ToLower(scheme) ||
      runtime::ToLower(parsed->encoded_host_and_port()) != runtime::ToLower(targetHost)) {
    return std::string(value);
  }
  std::string out(prefix);
  out += parsed->encoded_path();
  if (parsed->has_query()) {
    out += '?';
    out += parsed->encoded_query();
  }
  if (parsed->has_fragment()) {
    out += '#';
    out += parsed->encoded_fragment();
  }
  return out;
}

}  // namespace wexlam::portforward
