// Classification of failed libcurl transfers into the agent's error types, so
// HandleTLSError can recognise certificate failures and strip request texts.
#pragma once

#include <string>

#include <curl/curl.h>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

// A transfer failure that is neither a certificate problem nor an operating
// system error; the text is curl's error buffer, or curl's text for the code.
class CurlError final : public runtime::ErrorNode {
 public:
  CurlError(CURLcode code, std::string message) : code_(code), message_(std::move(message)) {}
  CURLcode Code() const { return code_; }
  std::string Message() const override { return message_; }

 private:
  CURLcode code_;
  std::string message_;
};

// What curl reports about a failed transfer.
struct CurlFailure {
  CURLcode code = CURLE_OK;
  long sslVerifyResult = 0;  // CURLINFO_SSL_VERIFYRESULT (X509_V_ERR_*)
  long osErrno = 0;          // CURLINFO_OS_ERRNO
  std::string errorBuffer;   // CURLOPT_ERRORBUFFER contents
};

// Reads the verification result and errno of the last transfer on curl.
CurlFailure CollectCurlFailure(CURL* curl, CURLcode code, const char* errorBuffer);

// - CURLE_PEER_FAILED_VERIFICATION: a CertificateError whose kind comes from
//   the verification result, or from the error buffer for name mismatches,
//   which curl checks itself after the chain has verified;
// - a connection that failed with an OS error (refused, unreachable): that
//   error alone, e.g. "connection refused";
// - anything else: a CurlError.
runtime::Error ClassifyCurlError(const CurlFailure& failure);
runtime::Error ClassifyCurlError(CURLcode code, long sslVerifyResult, const char* errorBuffer,
                                 long osErrno = 0);

}  // namespace wexlam::ioutils
