// The request body: raw, URL-encoded form, or multipart with files read
// from the working directory, built completely before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/http_transfer.h"
#include "internal/runtime/error.h"
#include "services/httpclient/service.h"

namespace wexlam::httpclient {

struct RequestBody {
  std::optional<std::string> raw;                 // raw or URL-encoded body
  std::vector<core::backend::FormPart> multipart;  // a multipart body when not empty
  // The Content-Type to send, replacing any from the headers; empty: none
  // (for multipart the client writes it with its boundary).
  std::string contentType;
  bool replacesContentType = false;
};

runtime::Result<RequestBody> buildHTTPRequestBody(std::string_view workingDir,
                                                  const v1::ExecuteHttpRequestRequest& request);

// The media type of a Content-Type value in lower case ("text/html" for
// "Text/HTML; charset=utf-8"), or nullopt when it does not parse.
std::optional<std::string> MediaType(std::string_view contentType);

// Names sorted, each value in its order: "a=1&a=2&b=x+y".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

// The MIME type of a file name's extension (from the last "." after the
// last "/", dot included) in the system table, or the built-in one; "" when
// neither knows it. Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view fileName);

}  // namespace wexlam::httpclient
