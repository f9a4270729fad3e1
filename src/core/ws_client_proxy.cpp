/*
 * Chooses the HTTP proxy for an outgoing connection from environment-style variables read through
 * a ProxyEnv. Loopback hosts and hosts matched by no_proxy go direct. Otherwise the first
 * non-blank proxy variable for the scheme is parsed into a host, port and optional credentials.
 */
#include "core/ws_client_proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/runtime/quote.h"

namespace wexlam::core {

namespace urls = boost::urls;

namespace {

// Names are tried in the given order; the first value that is not blank after trimming wins and is
// returned trimmed.
std::optional<std::string> FirstSet(const ProxyEnv& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = env(n);
    if (v && !runtime::TrimSpace(*v).empty()) return std::string(runtime::TrimSpace(*v));
  }
  return std::nullopt;
}

bool IsLoopback(std::string_view host) {
  const std::string lower = runtime::ToLower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(lower, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  const std::string h = runtime::ToLower(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = runtime::ToLower(runtime::TrimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "[::1]:80" / "host:80" -> the host part.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    // A suffix match must fall on a label boundary: "example.com" or ".example.com" matches
    // "api.example.com" but not "badexample.com".
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

runtime::Result<std::optional<ProxyTarget>> ProxyForHost(const ProxyEnv& env, bool tls, std::string_view host) {
  if (!env || IsLoopback(host)) return std::optional<ProxyTarget>();
  // Lower-case names are tried before upper-case ones, and all_proxy is the fallback for both
  // schemes.
  auto raw = tls ? FirstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                 : FirstSet(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  if (!raw) return std::optional<ProxyTarget>();
  if (auto np = FirstSet(env, {"no_proxy", "NO_PROXY"}); np && NoProxyMatches(*np, host)) {
    return std::optional<ProxyTarget>();
  }
  std::string text = *raw;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->host().empty()) {
    return runtime::Fail(runtime::Errorf("invalid proxy address {}", runtime::Quote(*raw)));
  }
  if (runtime::ToLower(parsed->scheme()) != "http") {
    return runtime::Fail(runtime::Errorf("proxy: unsupported scheme {}", runtime::Quote(parsed->scheme())));
  }
  ProxyTarget t;
  t.host = parsed->host_type() == urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                         : std::string(parsed->host());
  t.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    t.user = parsed->user();
    t.password = parsed->password();
  }
  return std::optional<ProxyTarget>(std::move(t));
}

}  // namespace wexlam::core
