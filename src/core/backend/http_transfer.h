// One HTTP exchange over libcurl, bound to a Context: the transfer is
// aborted when the context ends, and its time limit is the earlier of the
// client's own limit and the context's deadline. Shared by the backend API
// client and the update download, which differ only in what they do with
// the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ioutils/tls_config.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::core::backend {

// One part of a multipart/form-data body: a form field, or a file when
// fileName is set.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> fileName;
  std::string contentType;  // empty: no Content-Type of its own
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; a body without a "Content-Type" header goes without one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // When not empty, the body is multipart/form-data made of these parts
  // (with its own boundary and Content-Type); `body` must then be unset.
  std::vector<FormPart> multipart;
  // Up to 10 redirects are followed; false returns the first answer.
  bool followRedirects = true;
};

// The final answer after redirects.
struct HttpResponse {
  long status = 0;
  // "404 Not Found": the code and the reason phrase (the standard phrase
  // when the server sent none, as HTTP/2 servers do).
  std::string statusLine;
  // Content-Length when the server announced it, else -1.
  int64_t contentLength = -1;
  // The header fields as received (names as the server wrote them, values
  // without surrounding white space), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The URL of the request that produced this answer, and how many
  // redirects led to it.
  std::string url;
  long redirects = 0;
};

// Receives the final response's body. The first call to OnResponse comes
// before any OnData; an error from either callback stops the transfer and is
// reported as the body error.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  virtual runtime::Status OnResponse(const HttpResponse& response) { return runtime::Ok(); }
  virtual runtime::Status OnData(std::string_view data) = 0;
};

// Tells the two ways a transfer can fail apart: without any response (the
// request failed: refused connection, certificate, time-out) or while the
// body was being received.
struct TransferResult {
  // Set once the final status line and headers arrived.
  std::optional<HttpResponse> response;
  // Without a response: an ioutils::HttpClientError ("Get \"<url>\": cause")
  // whose cause is the context's error or the classified curl failure. With
  // a response: the handler's error, the context's error or the read failure.
  std::optional<runtime::Error> err;
};

class HttpClient {
 public:
  // `timeout` is the client's own limit for a whole exchange (connection,
  // request, response and body); nullopt leaves only the context's deadline.
  HttpClient(ioutils::TlsConfig tls, std::optional<std::chrono::milliseconds> timeout)
      : tls_(std::move(tls)), timeout_(timeout) {}

  // Proxies come from the environment and redirects are followed. The
  // request runs on the calling thread.
  TransferResult Do(const runtime::Context& ctx, const HttpRequest& request,
                    ResponseHandler& handler) const;

 private:
  ioutils::TlsConfig tls_;
  std::optional<std::chrono::milliseconds> timeout_;
};

// The standard reason phrase of an HTTP status code, or "" when unknown.
std::string_view StatusText(long code);

}  // namespace wexlam::core::backend
