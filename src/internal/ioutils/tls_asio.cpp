/*
 * Applies a TlsConfig to OpenSSL objects used under Boost.Asio. ConfigureContext runs once on the
 * shared context, PrepareSsl runs on each connection before the handshake, and
 * ClassifyAsioSslError runs after a failure. OpenSSL failures become Status values carrying the
 * first queued error's text, and the queue is emptied.
 */
#include "internal/ioutils/tls_asio.h"

#include <arpa/inet.h>

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/ioutils/asio_error.h"
#include "internal/ioutils/tls_errors.h"

namespace wexlam::ioutils {

using runtime::Error;
using runtime::Status;

namespace {

Status openSslFailure(std::string_view what) {
  // Only the earliest queued error is reported. Clearing the rest keeps them from being blamed on
  // a later OpenSSL call on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return runtime::Fail(runtime::NewError(std::string(what)));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return runtime::Fail(runtime::Errorf("{}: {}", what, buf));
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Status ConfigureContext(const TlsConfig& config, boost::asio::ssl::context& ctx) {
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return openSslFailure("loading the system root certificates");
  }
  if (Status st = config.AddRootsTo(SSL_CTX_get_cert_store(native)); !st) return st;
  SSL_CTX_set_verify(native, config.InsecureSkipVerify() ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);
  return runtime::Ok();
}

Status PrepareSsl(const TlsConfig& config, SSL* ssl, std::string_view hostText) {
  std::string host(hostText);
  // Example: "[::1]" becomes "::1", which then parses as an IPv6 address; a lone "[" stays as it
  // is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const bool ip = isIpAddress(host);
  // Server names in SNI must be DNS names, never address literals.
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return openSslFailure("setting the TLS server name");
  }
  if (config.InsecureSkipVerify()) return runtime::Ok();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is compared with the certificate's IP address entries, and a name with its host
  // names.
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return openSslFailure("setting the expected TLS host name");
  return runtime::Ok();
}

Error ClassifyAsioSslError(const boost::system::error_code& ec, long verifyResult) {
  // The reason bits of an SSL-category code single out a failed certificate check; only in that
  // case is verifyResult consulted.
  if (ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return CertificateErrorFromVerifyResult(verifyResult);
  }
  return FromErrorCode(ec);
}

}  // namespace wexlam::ioutils
