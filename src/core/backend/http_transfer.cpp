/*
 * Runs one HTTP exchange through a curl easy handle and hands the final answer to a
 * ResponseHandler. Do checks the context and the header fields, sets the curl options, and points
 * curl's header, write and progress callbacks at an Exchange that lives on its stack. HeaderLine
 * parses each header line, EndOfHeaders picks the final header block, and Deliver builds the
 * HttpResponse and calls OnResponse before onWrite passes body chunks to OnData. Errors from the
 * handler are parked in the Exchange and stop curl through a short return, after which Do decides
 * which error to report and whether a response goes with it.
 */
#include "core/backend/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "internal/ioutils/curl_errors.h"
#include "internal/ioutils/http_header.h"
#include "internal/ioutils/tls_errors.h"
#include "internal/runtime/quote.h"

namespace wexlam::core::backend {

using runtime::Error;

namespace {

// Deleters that let unique_ptr release curl's handle, header list and mime tree on every return
// path of Do.
struct CurlEasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlMimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// `name` must already be lower case, since only the request's header names are lowered before the
// comparison.
bool hasHeader(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return runtime::ToLower(h.first) == name; });
}

// The multipart body of the request on curl's mime API. Names are escaped
// with backslashes (name="a\"b"), not percent-encoded.
std::unique_ptr<curl_mime, CurlMimeFree> buildMime(CURL* c, const std::vector<FormPart>& parts) {
  // A null mime is returned as is and Do reports it. The tree must stay alive until
  // curl_easy_perform returns, which the caller's unique_ptr ensures.
  std::unique_ptr<curl_mime, CurlMimeFree> mime(curl_mime_init(c));
  if (!mime) return mime;
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    // Returning nullptr destroys `mime` and frees the parts added so far.
    if (part == nullptr) return nullptr;
    curl_mime_name(part, p.name.c_str());
    // The data is given with its size, so parts may hold NUL bytes.
    curl_mime_data(part, p.data.data(), p.data.size());
    if (p.fileName) curl_mime_filename(part, p.fileName->c_str());
    if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  return mime;
}

// "GET" -> "Get": how failed requests name their operation.
std::string opName(std::string_view method) {
  std::string op = runtime::ToLower(method);
  // An empty method stays empty.
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// These are the codes EndOfHeaders treats as hops curl follows when a Location header is present.
// Any other 3xx, such as 304, counts as a final answer.
bool isFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// State of one transfer shared with curl's callbacks.
struct Exchange {
  // All pointers are borrowed from Do's stack and outlive curl_easy_perform.
  const runtime::Context* ctx = nullptr;
  ResponseHandler* handler = nullptr;
  CURL* curl = nullptr;
  bool followRedirects = true;

  // The header block being received.
  long code = 0;
  std::string reason;
  int64_t contentLength = -1;
  bool location = false;
  std::vector<std::pair<std::string, std::string>> headers;

  // Set only once, by Deliver, so later header blocks and body chunks never replace it.
  std::optional<HttpResponse> response;  // the final response, once known
  // The first error from OnResponse or OnData. onWrite stops the transfer once it is set, and Do
  // reports it ahead of any curl error.
  std::optional<Error> handlerErr;

  // Called at the blank line that ends a header block: intermediate blocks
  // (1xx, redirects curl follows) are skipped.
  void EndOfHeaders() {
    if (response) return;
    // Example: "100 Continue" is skipped. A 302 with Location is skipped when redirects are
    // followed, and delivered when they are not or when Location is missing.
    if (code < 200 || (followRedirects && location && isFollowedRedirect(code))) return;
    Deliver();
  }

  void Deliver() {
    HttpResponse r;
    r.status = code;
    // HTTP/2 status lines carry no phrase, so "HTTP/2 404" gets "404 Not Found". An unknown code
    // such as 418 with no phrase gives just "418".
    std::string_view phrase = reason.empty() ? StatusText(code) : std::string_view(reason);
    r.statusLine = std::to_string(code);
    if (!phrase.empty()) r.statusLine += " " + std::string(phrase);
    r.contentLength = contentLength;
    // Moving leaves `headers` empty. Nothing reads it again because `response` is now set.
    r.headers = std::move(headers);
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) r.url = url;
    // Redirect count and effective URL describe the hops curl actually made before this block.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &r.redirects);
    response = std::move(r);
    // The response stays delivered even when OnResponse fails. The error only stops the body in
    // onWrite, or is returned by Do after a bodiless transfer.
    if (auto st = handler->OnResponse(*response); !st) handlerErr = st.error();
  }

  void HeaderLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Not Found" or "HTTP/2 404": a new header block.
      code = 0;
      reason.clear();
      contentLength = -1;
      location = false;
      headers.clear();
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) return;
      std::string_view rest = line.substr(sp + 1);
      // "HTTP/1.1 404 Not Found" gives rest "404 Not Found", code 404 and reason "Not Found". If
      // the digits fail to parse, code stays 0 and the block is later skipped as below 200.
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) reason = runtime::TrimSpace(rest.substr(sp2 + 1));
      return;
    }
    if (line.empty()) {
      EndOfHeaders();
      return;
    }
    auto colon = line.find(':');
    // Lines without a colon, such as folded continuations, are dropped.
    if (colon == std::string_view::npos) return;
    std::string name = runtime::ToLower(line.substr(0, colon));
    std::string_view value = runtime::TrimSpace(line.substr(colon + 1));
    // The name is stored as written while matching uses the lowered copy. Repeated fields are all
    // kept, in arrival order.
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (name == "content-length") {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Only a value that is all digits is taken. "12abc" leaves -1, and a later Content-Length
      // line in the same block overwrites an earlier one.
      if (ec == std::errc() && p == value.data() + value.size()) contentLength = n;
    } else if (name == "location") {
      location = true;
    }
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  static_cast<Exchange*>(ud)->HeaderLine(std::string_view(data, size * n));
  // Returning anything other than the full size would make curl abort the transfer.
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  // Body bytes can arrive before a blank line is seen. Delivering here keeps the rule that
  // OnResponse comes before any OnData.
  if (!ex->response) ex->Deliver();
  // Returning 0 makes curl fail with a write error. Do then reports handlerErr instead of that
  // curl code.
  if (ex->handlerErr) return 0;
  if (auto st = ex->handler->OnData(std::string_view(data, size * n)); !st) {
    ex->handlerErr = st.error();
    return 0;
  }
  return size * n;
}

// Called by curl at least once a second, also while the connection is idle:
// that is where the end of the context stops the transfer.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts curl_easy_perform, and Do then reports ctx.Err().
  return static_cast<Exchange*>(ud)->ctx->Done() ? 1 : 0;
}

bool deadlinePassed(const runtime::Context& ctx) {
  auto d = ctx.Deadline();
  // A context without a deadline never counts as past.
  return d && runtime::Clock::now() >= *d;
}

}  // namespace

TransferResult HttpClient::Do(const runtime::Context& ctx, const HttpRequest& request,
                              ResponseHandler& handler) const {
  TransferResult result;
  // Used only before any response exists, wrapping the cause as an HttpClientError named after the
  // method and URL.
  auto requestFailed = [&](Error cause) {
    result.err = ioutils::NewHttpClientError(opName(request.method), request.url, std::move(cause));
    return result;
  };
  // A context that has already ended fails before any network work or header check.
  if (auto err = ctx.Err()) return requestFailed(*err);
  for (const auto& [name, value] : request.headers) {
    if (auto st = ioutils::CheckHeaderField(name, value); !st) return requestFailed(st.error());
  }

  // The time limit: the client's own, cut short by the context's deadline.
  std::optional<std::chrono::milliseconds> limit = timeout_;
  if (auto deadline = ctx.Deadline()) {
    // ceil turns 0.4 ms left into 1 ms rather than 0. Example: a 30000 ms client timeout with 1500
    // ms left on the deadline gives a limit of 1500 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - runtime::Clock::now());
    if (left <= std::chrono::milliseconds(0)) return requestFailed(runtime::ErrDeadlineExceeded);
    if (!limit || left < *limit) limit = left;
  }

  std::unique_ptr<CURL, CurlEasyCleanup> curl(curl_easy_init());
  if (!curl) return requestFailed(runtime::NewError("curl_easy_init failed"));
  CURL* c = curl.get();

  // Must outlive curl_easy_perform, since the callbacks receive its address.
  Exchange ex;
  ex.ctx = &ctx;
  ex.handler = &handler;
  ex.curl = c;
  ex.followRedirects = request.followRedirects;

  std::unique_ptr<curl_slist, CurlSlistFree> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  // "Name:" would tell curl to drop the header; "Name;" sends it empty.
  for (const auto& [name, value] : request.headers) addHeader(value.empty() ? name + ";" : name + ": " + value);

  // curl writes its detail message here during perform. CollectCurlFailure reads it only on
  // failure.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals, for example for its timeouts, which matters when transfers
  // run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits both the first request and every redirect target to HTTP and HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A body or a multipart list both count. A GET or HEAD with one falls through to the
  // custom-method branch.
  const bool hasBody = request.body || !request.multipart.empty();
  if (request.method == "GET" && !hasBody) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !hasBody) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);  // no body follows the answer's head
  } else if (request.method == "POST" && hasBody) {
    // The body makes it a POST; without a custom method curl continues a
    // 301, 302 or 303 redirect with a GET, as browsers do.
  } else {
    // Covers PUT, DELETE and the like, a POST without a body, and a GET or HEAD that carries a
    // body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_mime, CurlMimeFree> mime;
  if (!request.multipart.empty()) {
    mime = buildMime(c, request.multipart);
    if (!mime) return requestFailed(runtime::NewError("building the multipart body failed"));
    // An empty Expect header keeps curl from waiting for a 100 Continue before it sends the body.
    addHeader("Expect:");
  } else if (request.body) {
    // curl does not copy POSTFIELDS, so the body must stay unchanged in `request` until perform
    // returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    addHeader("Expect:");
    // curl would otherwise label the body as a form.
    if (!hasHeader(request, "content-type")) addHeader("Content-Type:");
  }
  // Set after all addHeader calls, because appending may change the list head.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // A proxy's answer to CONNECT is no answer of the server's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  // curl treats 0 as no limit, so a positive limit is kept at 1 ms or more.
  if (limit) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));
  // TLS options are applied last, and a failure still ends as a request error without any
  // response.
  if (auto st = tls_.ApplyTo(c); !st) return requestFailed(st.error());

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    // When no header block ends in a 2xx or other final block, the code comes from curl itself,
    // with whatever headers were parsed.
    if (!ex.response) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.code);
      ex.Deliver();
    }
    result.response = ex.response;
    // A successful transfer can still carry a handler error, for example one from OnResponse on a
    // bodiless answer.
    if (ex.handlerErr) result.err = ex.handlerErr;
    return result;
  }

  // Order of causes: a handler error first, because it caused the abort, then the context's end,
  // then the deadline when the time-out came from it, and last curl's own classified failure.
  Error cause = [&]() -> Error {
    if (ex.handlerErr) return *ex.handlerErr;
    if (auto err = ctx.Err()) return *err;
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlinePassed(ctx)) return runtime::ErrDeadlineExceeded;
    return ioutils::ClassifyCurlError(ioutils::CollectCurlFailure(c, rc, errbuf));
  }();
  // With no response the failure belongs to the request. Once headers arrived, the error comes
  // back next to the response as a body error.
  if (!ex.response) return requestFailed(cause);
  result.response = ex.response;
  result.err = cause;
  return result;
}

// Covers only the codes listed. Any other code returns "", which leaves Deliver's status line
// without a phrase.
std::string_view StatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace wexlam::core::backend
