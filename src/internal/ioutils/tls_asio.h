// The TLS configuration applied to Boost.Asio / Beast client streams. Kept
// apart from tls_config.h so most code does not pay for Asio's headers; the
// Asio types are only forward-declared here.
#pragma once

#include <string_view>

#include <openssl/types.h>

#include <boost/system/error_code.hpp>

#include "internal/ioutils/tls_config.h"
#include "internal/runtime/error.h"

namespace boost::asio::ssl {
class context;
}

namespace wexlam::ioutils {

// Sets up a client context: the system roots plus the config's extra roots,
// and peer verification unless the config skips it. Streams created from the
// context afterwards inherit this.
runtime::Status ConfigureContext(const TlsConfig& config, boost::asio::ssl::context& ctx);

// Per-connection part, before the handshake: sends SNI for a host name (not
// for an IP address) and, unless verification is skipped, requires the
// certificate to match the host (a name, an IPv4 address, or an IPv6 address
// with or without brackets).
runtime::Status PrepareSsl(const TlsConfig& config, SSL* ssl, std::string_view host);

// The same on any Asio/Beast SSL stream.
template <typename SslStream>
runtime::Status PrepareStream(const TlsConfig& config, SslStream& stream, std::string_view host) {
  return PrepareSsl(config, stream.native_handle(), host);
}

// Maps a failed connect or handshake: a certificate verification failure
// becomes a CertificateError (its kind from verifyResult, which is
// SSL_get_verify_result of the stream), an OS error stays an OS error
// ("connection refused"), anything else keeps the error code's text.
runtime::Error ClassifyAsioSslError(const boost::system::error_code& ec, long verifyResult);

}  // namespace wexlam::ioutils
