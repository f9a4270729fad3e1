/*
 * Builds the error values of the outgoing HTTPS and WebSocket clients and turns certificate
 * failures into the text the user sees. OpenSSL verification results map to a CertificateError
 * whose text always starts with a prefix that the text test in isCertificateFailure matches.
 * HttpClientError wraps any cause with the operation and URL. HandleTLSError tests the whole error
 * first and only then unwraps HttpClientError layers one at a time.
 */
#include "internal/ioutils/tls_errors.h"

#include <openssl/x509_vfy.h>

#include "internal/runtime/quote.h"

namespace wexlam::ioutils {

using runtime::Error;

namespace {

// Appended right after the original error text and followed by kTLSHelpURL, so it starts with a
// blank line and its last sentence ends at the help address.
constexpr std::string_view kAdvice =
    "\n\nSECURITY: A TLS certificate error was detected. This typically means your corporate VPN "
    "or proxy is \n"
    "intercepting and decrypting your traffic (SSL Inspection). To protect your data, the agent "
    "has \n"
    "refused this connection to prevent a potential Man-in-the-Middle attack.\n\n"
    "OPTIONS:\n"
    "  1. Run with the '--insecure' flag to bypass verification (less secure).\n"
    "  2. Provide a custom CA certificate via the 'WEXLAMDEV_CA_CERT' environment variable.\n\n"
    "For a step-by-step guide on how to safely fix this, visit: ";

// The type test finds CertificateError values built here; the text test also catches failures that
// reach this code only as message text.
bool isCertificateFailure(const Error& err) {
  if (runtime::As<CertificateError>(err) != nullptr) return true;
  const std::string text = err.Message();
  return text.find("x509: certificate signed by unknown authority") != std::string::npos ||
         text.find("tls: failed to verify certificate") != std::string::npos;
}

}  // namespace

std::string CertificateError::Message() const {
  std::string text = "tls: failed to verify certificate: x509: ";
  // The unknown-authority case returns early, so it never gets a detail. The other cases add ":
  // <detail>" when one is given: a name mismatch with detail "a.b" reads "tls: failed to verify
  // certificate: x509: certificate is not valid for the requested host name: a.b".
  switch (kind_) {
    case CertificateProblem::kUnknownAuthority:
      return text + "certificate signed by unknown authority";
    case CertificateProblem::kHostnameMismatch:
      text += "certificate is not valid for the requested host name";
      break;
    case CertificateProblem::kInvalid:
      text += "invalid certificate";
      break;
  }
  if (!detail_.empty()) text += ": " + detail_;
  return text;
}

Error NewCertificateError(CertificateProblem kind, std::string detail) {
  return runtime::MakeError<CertificateError>(kind, std::move(detail));
}

Error CertificateErrorFromVerifyResult(long verifyResult, std::string_view detail) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return NewCertificateError(CertificateProblem::kUnknownAuthority);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return NewCertificateError(CertificateProblem::kHostnameMismatch, std::string(detail));
    default:
      break;
  }
  // For the remaining codes the caller's detail wins. OpenSSL's own description is used only when
  // no detail was given and the result is not X509_V_OK, so X509_V_OK with no detail yields just
  // "invalid certificate".
  std::string text = detail.empty() && verifyResult != X509_V_OK
                         ? X509_verify_cert_error_string(verifyResult)
                         : std::string(detail);
  return NewCertificateError(CertificateProblem::kInvalid, std::move(text));
}

std::string HttpClientError::Message() const {
  return op_ + " " + runtime::Quote(url_) + ": " + cause_.Message();
}

Error NewHttpClientError(std::string op, std::string url, Error cause) {
  return runtime::MakeError<HttpClientError>(std::move(op), std::move(url), std::move(cause));
}

// An HttpClientError's text contains its cause's text, so a certificate cause is caught by the
// first test and keeps the operation and URL. The recursion below is reached only for other
// failures, and it strips that request prefix.
Error HandleTLSError(const Error& err) {
  if (isCertificateFailure(err)) {
    std::string text = err.Message();
    text.append(kAdvice).append(kTLSHelpURL);
    return runtime::WrapWithMessage(err, std::move(text));
  }
  if (const HttpClientError* http = runtime::As<HttpClientError>(err)) {
    return HandleTLSError(*http->Cause());
  }
  return err;
}

std::optional<Error> HandleTLSError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return HandleTLSError(*err);
}

}  // namespace wexlam::ioutils
