/*
 * Gathers what libcurl reports about a failed transfer into a CurlFailure and maps it onto the
 * agent's error types. Certificate failures become CertificateErrors, failed connects that carry
 * an OS errno become that errno's error, and all others become CurlErrors. Both ClassifyCurlError
 * overloads end in the same code: the one taking separate values first builds a CurlFailure from
 * them.
 */
#include "internal/ioutils/curl_errors.h"

#include <string_view>

#include <openssl/x509_vfy.h>

#include "internal/ioutils/tls_errors.h"

namespace wexlam::ioutils {

using runtime::Error;

namespace {

// curl compares the host name itself once the chain has verified, so the
// verification result does not name a mismatch; only the message tells.
bool isNameMismatchText(std::string_view text) {
  return text.find("does not match target host name") != std::string_view::npos ||
         text.find("no alternative certificate subject name matches") != std::string_view::npos;
}

}  // namespace

CurlFailure CollectCurlFailure(CURL* curl, CURLcode code, const char* errorBuffer) {
  CurlFailure f;
  f.code = code;
  if (errorBuffer != nullptr) f.errorBuffer = errorBuffer;
  // A getinfo value is stored only when the query succeeds; otherwise the field keeps its default
  // of 0.
  long value = 0;
  if (curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &value) == CURLE_OK) {
    f.sslVerifyResult = value;
  }
  value = 0;
  if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &value) == CURLE_OK) f.osErrno = value;
  return f;
}

Error ClassifyCurlError(const CurlFailure& f) {
  if (f.code == CURLE_PEER_FAILED_VERIFICATION) {
    if (isNameMismatchText(f.errorBuffer)) {
      return NewCertificateError(CertificateProblem::kHostnameMismatch, f.errorBuffer);
    }
    return CertificateErrorFromVerifyResult(f.sslVerifyResult, f.errorBuffer);
  }
  // Only a connect failure with a nonzero errno returns the bare OS error; an errno of 0 falls
  // through to a CurlError.
  if (f.code == CURLE_COULDNT_CONNECT && f.osErrno != 0) {
    return runtime::ErrnoError(static_cast<int>(f.osErrno));
  }
  // An empty error buffer falls back to curl's generic text for the code.
  std::string text = f.errorBuffer.empty() ? curl_easy_strerror(f.code) : f.errorBuffer;
  return runtime::MakeError<CurlError>(f.code, std::move(text));
}

Error ClassifyCurlError(CURLcode code, long sslVerifyResult, const char* errorBuffer,
                        long osErrno) {
  CurlFailure f;
  f.code = code;
  f.sslVerifyResult = sslVerifyResult;
  f.osErrno = osErrno;
  if (errorBuffer != nullptr) f.errorBuffer = errorBuffer;
  return ClassifyCurlError(f);
}

}  // namespace wexlam::ioutils
