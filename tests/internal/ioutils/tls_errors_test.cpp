/*
 * Pins down how TLS and HTTP client failures become user-facing errors. HandleTLSError appends a
 * fixed security advice text to any error whose chain holds a CertificateError or whose message
 * reads like a certificate failure, keeping the original error reachable through the chain; other
 * HttpClientError chains are unwrapped to their inner cause, and anything else comes back as it
 * is. ClassifyCurlError maps a libcurl result code, the OpenSSL verify result, curl's error buffer
 * and an OS errno to a CertificateError of some CertificateProblem kind, an errno error, or a
 * CurlError that keeps the code.
 */
#include "internal/ioutils/tls_errors.h"

#include <openssl/x509_vfy.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ioutils/curl_errors.h"

namespace wexlam::ioutils {
namespace {

using runtime::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact advice suffix; the tests compare whole messages, so the expected text here has to
// match the production text byte for byte.
const std::string kAdvice =
    "\n\nSECURITY: A TLS certificate error was detected. This typically means your corporate VPN or "
    "proxy is \nintercepting and decrypting your traffic (SSL Inspection). To protect your data, "
    "the agent has \nrefused this connection to prevent a potential Man-in-the-Middle attack.\n\n"
    "OPTIONS:\n  1. Run with the '--insecure' flag to bypass verification (less secure).\n  2. "
    "Provide a custom CA certificate via the 'WEXLAMDEV_CA_CERT' environment variable.\n\nFor a "
    "step-by-step guide on how to safely fix this, visit: "
    "https://docs.wexlam.dev/agent/vpn-ssl-inspection";

TEST(HandleTLSErrorTest, NoErrorGivesNoError) {
  // An empty optional means no error, and the result is empty too.
  EXPECT_FALSE(HandleTLSError(std::optional<Error>()).has_value());
}

TEST(HandleTLSErrorTest, CertificateErrorsGainTheAdviceAndStayWrapped) {
  const Error cert = NewCertificateError(CertificateProblem::kUnknownAuthority);
  const Error request = NewHttpClientError("Get", "https://api.example/auth/me", cert);
  const Error outer = runtime::Wrap(request, "verifying token");
  // The advice is added whether the CertificateError is the error itself, inside the HTTP client
  // error, or one Wrap further out; the result still matches the input through Is and exposes the
  // CertificateError through As.
  for (const Error& err : {cert, request, outer}) {
    SCOPED_TRACE(err.Message());
    Error got = HandleTLSError(err);
    EXPECT_EQ(got.Message(), err.Message() + kAdvice);
    EXPECT_TRUE(runtime::Is(got, err));
    EXPECT_NE(runtime::As<CertificateError>(got), nullptr);
  }
  // The full text: the Wrap context, the HTTP op with the quoted URL, the TLS verify prefix and
  // the unknown-authority message, then the advice.
  EXPECT_EQ(HandleTLSError(outer).Message(),
            "verifying token: Get \"https://api.example/auth/me\": tls: failed to verify "
            "certificate: x509: certificate signed by unknown authority" +
                kAdvice);
}

TEST(HandleTLSErrorTest, RecognisesCertificateTextsWithoutTheType) {
  // Plain errors with no CertificateError in them are matched on their text alone, so failures
  // from other transports still get the advice.
  for (std::string text : {"websocket: x509: certificate signed by unknown authority",
                           "remote error: tls: failed to verify certificate: something"}) {
    Error got = HandleTLSError(runtime::NewError(text));
    EXPECT_EQ(got.Message(), text + kAdvice);
  }
}

TEST(HandleTLSErrorTest, OtherRequestFailuresComeBackAsTheirInnerCause) {
  const Error refused = runtime::ErrnoError(ECONNREFUSED);
  // The refused connection sits under both an HTTP client wrapper and a Wrap context.
  const Error err = runtime::Wrap(
      NewHttpClientError("Post", "https://api.example/x", refused), "fetching messages");
  ASSERT_EQ(err.Message(), "fetching messages: Post \"https://api.example/x\": connection refused");
  // A failure that is not about certificates drops both the Wrap context and the request wrapper,
  // and the result is the very same inner error object, as SameAs checks.
  Error got = HandleTLSError(err);
  EXPECT_EQ(got.Message(), "connection refused");
  EXPECT_TRUE(got.SameAs(refused));
}

TEST(HandleTLSErrorTest, UnrelatedErrorsAreReturnedUnchanged) {
  const Error plain = runtime::Wrap(runtime::NewError("boom"), "loading user settings");
  // SameAs checks identity, not just equal text.
  EXPECT_TRUE(HandleTLSError(plain).SameAs(plain));
}

TEST(HttpClientErrorTest, QuotesTheURL) {
  // In the message the URL's embedded quote is backslash-escaped, while URL() returns it
  // unescaped.
  Error err = NewHttpClientError("Get", "https://x/a\"b", runtime::NewError("eof"));
  EXPECT_EQ(err.Message(), "Get \"https://x/a\\\"b\": eof");
  const auto* http = runtime::As<HttpClientError>(err);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Op(), "Get");
  EXPECT_EQ(http->URL(), "https://x/a\"b");
}

TEST(ClassifyCurlErrorTest, Table) {
  struct Case {
    CURLcode code;
    long verify;
    const char* errbuf;
    long osErrno;
    std::optional<CertificateProblem> problem;  // nullopt: not a certificate error
    std::string text;
  };
  // Unknown-issuer and self-signed verify results both map to kUnknownAuthority with a fixed text
  // that drops curl's buffer; a hostname mismatch arrives with X509_V_OK and keeps curl's text;
  // expiry is kInvalid with curl's text, or the OpenSSL reason when the buffer is empty; a nonzero
  // OS errno replaces curl's text with the errno message; with neither, curl_easy_strerror for the
  // code is used.
  const Case cases[] = {
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "SSL certificate problem: unable to get local issuer certificate", 0,
       CertificateProblem::kUnknownAuthority,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "SSL certificate problem: self-signed certificate", 0,
       CertificateProblem::kUnknownAuthority,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_OK,
       "SSL: no alternative certificate subject name matches target host name 'wrong'", 0,
       CertificateProblem::kHostnameMismatch,
       "tls: failed to verify certificate: x509: certificate is not valid for the requested host "
       "name: SSL: no alternative certificate subject name matches target host name 'wrong'"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED,
       "SSL certificate problem: certificate has expired", 0, CertificateProblem::kInvalid,
       "tls: failed to verify certificate: x509: invalid certificate: SSL certificate problem: "
       "certificate has expired"},
      {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, "", 0,
       CertificateProblem::kInvalid,
       "tls: failed to verify certificate: x509: invalid certificate: certificate has expired"},
      {CURLE_COULDNT_CONNECT, 0, "Failed to connect to localhost port 1 after 0 ms: Couldn't connect to server",
       ECONNREFUSED, std::nullopt, "connection refused"},
      {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out after 1000 milliseconds", 0,
       std::nullopt, "Operation timed out after 1000 milliseconds"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "", 0, std::nullopt, curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = ClassifyCurlError(c.code, c.verify, c.errbuf, c.osErrno);
    EXPECT_EQ(err.Message(), c.text);
    const auto* cert = runtime::As<CertificateError>(err);
    // Each case either is a certificate error of the listed kind or has no CertificateError at
    // all.
    ASSERT_EQ(cert != nullptr, c.problem.has_value());
    if (cert != nullptr) {
      EXPECT_EQ(cert->Kind(), *c.problem);
    }
  }
  // The refused connection is a real errno error, not just matching text.
  EXPECT_TRUE(runtime::IsErrno(ClassifyCurlError(CURLE_COULDNT_CONNECT, 0, "", ECONNREFUSED),
                               ECONNREFUSED));
  // The errno argument can be left out; an error that is neither a certificate nor an errno
  // failure keeps its curl code in a CurlError.
  const Error timedOut = ClassifyCurlError(CURLE_OPERATION_TIMEDOUT, 0, "");
  const auto* curlErr = runtime::As<CurlError>(timedOut);
  ASSERT_NE(curlErr, nullptr);
  EXPECT_EQ(curlErr->Code(), CURLE_OPERATION_TIMEDOUT);
}

}  // namespace
}  // namespace wexlam::ioutils
