// Error types of the outgoing HTTPS and WebSocket clients and the advice that
// is added when a TLS certificate is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

// The address shown at the end of the certificate advice.
inline constexpr std::string_view kTLSHelpURL = "https://docs.wexlam.dev/agent/vpn-ssl-inspection";

enum class CertificateProblem {
  kUnknownAuthority,  // the chain ends at no trusted root
  kHostnameMismatch,  // the certificate is not valid for the host dialled
  kInvalid,           // expired, not yet valid, bad signature, wrong usage...
};

// A certificate the client refused. Its text begins with
// "tls: failed to verify certificate: x509: ", so both the type test and the
// text test of HandleTLSError recognise it.
class CertificateError final : public runtime::ErrorNode {
 public:
  CertificateError(CertificateProblem kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}
  CertificateProblem Kind() const { return kind_; }
  const std::string& Detail() const { return detail_; }
  std::string Message() const override;

 private:
  CertificateProblem kind_;
  std::string detail_;
};

runtime::Error NewCertificateError(CertificateProblem kind, std::string detail = {});

// Maps an OpenSSL verification result (X509_V_ERR_*, from
// SSL_get_verify_result or CURLINFO_SSL_VERIFYRESULT) to a CertificateError.
// `detail` is added to the text of name mismatches and invalid certificates.
runtime::Error CertificateErrorFromVerifyResult(long verifyResult, std::string_view detail = {});

// A failed request of an HTTP client: `<Op> "<url>": <cause>`, such as
// `Get "https://x/": connection refused`.
class HttpClientError final : public runtime::ErrorNode {
 public:
  HttpClientError(std::string op, std::string url, runtime::Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  std::string Message() const override;
  const runtime::Error* Cause() const override { return &cause_; }

 private:
  std::string op_;
  std::string url_;
  runtime::Error cause_;
};

runtime::Error NewHttpClientError(std::string op, std::string url, runtime::Error cause);

// Turns a failed request's error into what the user is shown:
// - a certificate failure (by type anywhere in the chain, or by the texts
//   "x509: certificate signed by unknown authority" and "tls: failed to
//   verify certificate") keeps its text and gains the advice on VPN
//   interception, --insecure and WEXLAMDEV_CA_CERT; the result wraps err;
// - otherwise an HTTP client error in the chain gives way to its own cause
//   (handled the same way), dropping the request and context texts around it;
// - anything else comes back unchanged.
runtime::Error HandleTLSError(const runtime::Error& err);
std::optional<runtime::Error> HandleTLSError(const std::optional<runtime::Error>& err);

}  // namespace wexlam::ioutils
