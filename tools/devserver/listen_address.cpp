/*
 * Splits "host:port" at the last colon, so colons inside a bracketed IPv6 host never reach the
 * port: "[::1]:8080" gives host "::1" and port 8080.
 */
#include "tools/devserver/listen_address.h"

#include <charconv>

#include "internal/runtime/quote.h"

namespace wexlam::devserver {

runtime::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto invalid = [&] {
    return runtime::Fail(runtime::Errorf("invalid listen address {}: want host:port", runtime::Quote(text)));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // For example "::1:80" lands here, since its host part "::1" still holds colons.
    return invalid();  // an IPv6 address needs brackets
  }
  ListenAddress out;
  // ":8080" has an empty host and listens on every IPv4 address.
  out.host = host.empty() ? "0.0.0.0" : std::string(host);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // Rejects "80x" (trailing text), "" and "-1" or "70000" (out of range); port 0 passes and means
  // any free port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return invalid();
  }
  return out;
}

}  // namespace wexlam::devserver
