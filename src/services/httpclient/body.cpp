/*
 * Builds an HTTP request body in full before anything is sent. buildHTTPRequestBody picks the
 * form: multipart when there are files or the content type is multipart/form-data, URL-encoded
 * when there are only form fields, and otherwise the raw body. Each upload is resolved inside the
 * working directory, checked again after opening, and read whole into memory. Any name, file name
 * or type that reaches a part header is refused if it holds CR, LF or NUL.
 */
#include "services/httpclient/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"
#include "internal/workspace/containment.h"
#include "internal/workspace/paths.h"
#include "services/httpclient/request_checks.h"

namespace wexlam::httpclient {

using core::backend::FormPart;
using runtime::Error;
using runtime::Result;

namespace {

constexpr std::string_view kFormURLEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartFormData = "multipart/form-data";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Names, file names and part types end up in the part's header lines.
runtime::Status checkPartHeaderText(std::string_view what, std::string_view value) {
  if (!HasLineBreakOrNul(value)) return runtime::Ok();
  return runtime::Fail(runtime::Errorf("{} {} cannot contain CR, LF or NUL characters", what, runtime::Quote(value)));
}

// Reads an upload that ResolvePath placed inside the working directory. The
// file is judged again by what was actually opened, so a link swapped in
// after the check cannot lead outside; only regular files are read (a named
// pipe would block, a device never end).
Result<std::string> readUpload(std::string_view base, const std::string& resolved, const std::string& asGiven) {
  // O_NONBLOCK keeps open from hanging on a FIFO before the regular-file check, and O_NOCTTY stops
  // a terminal from becoming the controlling one.
  runtime::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    Error cause = runtime::PathError("open", resolved, errno);
    return runtime::Fail(runtime::Wrapf(cause, "failed to open upload file {}: {}", runtime::Quote(asGiven), cause));
  }
  char linkBuf[4096];
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd.Get());
  // The kernel's link for the descriptor names the file actually opened, so containment is judged
  // on that link and not on the resolved string.
  ssize_t n = ::readlink(procPath.c_str(), linkBuf, sizeof linkBuf);
  // readlink does not add a terminating NUL, and a result that fills the whole buffer may be cut
  // off, so such a result is refused instead of being judged in part.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof linkBuf) {
    return runtime::Fail(runtime::Errorf("failed to open upload file {}: cannot tell where it leads",
                                         runtime::Quote(asGiven)));
  }
  // The base is made absolute because the /proc link is an absolute path.
  auto absBase = runtime::AbsPath(base);
  if (!absBase) return runtime::Fail(absBase.error());
  if (auto st = workspace::ensurePathWithinBase(*absBase, std::string_view(linkBuf, static_cast<size_t>(n))); !st) {
    return runtime::Fail(st.error());
  }
  auto readFailed = [&](Error cause) {
    return runtime::Fail(runtime::Wrapf(cause, "failed to read upload file {}: {}", runtime::Quote(asGiven), cause));
  };
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return readFailed(runtime::PathError("stat", resolved, errno));
  if (!S_ISREG(st.st_mode)) return readFailed(runtime::NewError("not a regular file"));
  std::string data;
  // st_size only sizes the reservation; the loop reads until end of file, so a file that grows or
  // shrinks in the meantime is read as it stands.
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return readFailed(runtime::PathError("read", resolved, errno));
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  // The file is closed here so that a close error fails the upload.
  if (fd.Close() != 0) {
    Error cause = runtime::PathError("close", resolved, errno);
    return runtime::Fail(runtime::Wrapf(cause, "failed to close upload file {}: {}", runtime::Quote(asGiven), cause));
  }
  return data;
}

Result<std::string> detectUploadContentType(std::string_view given, std::string_view fileName) {
  std::string_view trimmed = runtime::TrimSpace(given);
  if (!trimmed.empty()) {
    // A given type goes verbatim into the part header, so it is checked; a detected type comes
    // from the tables.
    if (auto st = checkPartHeaderText("file upload content_type", trimmed); !st) return runtime::Fail(st.error());
    return std::string(trimmed);
  }
  std::string byExt = TypeByExtension(fileName);
  // Example: a file name with no known extension, such as "blob.zzz", gets
  // application/octet-stream.
  return byExt.empty() ? std::string(kOctetStream) : byExt;
}

Result<RequestBody> buildFormURLEncodedBody(std::string_view contentType,
                                            const v1::ExecuteHttpRequestRequest& request) {
  // An empty type passes and is replaced. "application/x-www-form-urlencoded; charset=utf-8"
  // passes because only the media type is compared. A type that does not parse gives nullopt and
  // is refused.
  if (!contentType.empty() && MediaType(contentType) != kFormURLEncoded) {
    return runtime::Fail(runtime::NewError("form fields require content type application/x-www-form-urlencoded"));
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : request.form_fields()) {
    std::string_view name = runtime::TrimSpace(f.name());
    // Names are trimmed; values are kept untouched.
    if (name.empty()) return runtime::Fail(runtime::NewError("form field name cannot be empty"));
    fields.emplace_back(std::string(name), f.value());
  }
  RequestBody body;
  body.raw = EncodeForm(fields);
  body.contentType = std::string(kFormURLEncoded);
  body.replacesContentType = true;
  return body;
}

Result<RequestBody> buildMultipartBody(std::string_view workingDir, const v1::ExecuteHttpRequestRequest& request) {
  // This function is also reached when only the content type asks for multipart, so a request with
  // neither fields nor files is refused here.
  if (request.form_fields().empty() && request.files().empty()) {
    return runtime::Fail(runtime::NewError("multipart requests require at least one form field or file upload"));
  }
  RequestBody body;
  // The multipart Content-Type stays empty: the client writes it with its boundary, replacing the
  // caller's.
  body.replacesContentType = true;
  for (const auto& f : request.form_fields()) {
    std::string_view name = runtime::TrimSpace(f.name());
    if (name.empty()) return runtime::Fail(runtime::NewError("form field name cannot be empty"));
    if (auto st = checkPartHeaderText("form field name", name); !st) return runtime::Fail(st.error());
    body.multipart.push_back(FormPart{std::string(name), f.value(), std::nullopt, ""});
  }
  for (const auto& file : request.files()) {
    std::string_view field = runtime::TrimSpace(file.field_name());
    if (field.empty()) return runtime::Fail(runtime::NewError("file upload field_name cannot be empty"));
    if (auto st = checkPartHeaderText("file upload field_name", field); !st) return runtime::Fail(st.error());
    auto resolved = workspace::ResolvePath(workingDir, file.path());
    if (!resolved) return runtime::Fail(resolved.error());
    std::string_view givenName = runtime::TrimSpace(file.file_name());
    // Without a given file name, the resolved path's last element is used, so "docs/a.pdf" gives
    // "a.pdf". The name is checked either way, because a base name can also hold CR or LF.
    std::string fileName = givenName.empty() ? runtime::BasePath(*resolved) : std::string(givenName);
    if (auto st = checkPartHeaderText("file upload file_name", fileName); !st) return runtime::Fail(st.error());
    // The file is read before its type is detected, so a bad content_type is reported only after
    // the read has succeeded.
    auto data = readUpload(workingDir, *resolved, file.path());
    if (!data) return runtime::Fail(data.error());
    auto type = detectUploadContentType(file.content_type(), fileName);
    if (!type) return runtime::Fail(type.error());
    body.multipart.push_back(FormPart{std::string(field), std::move(*data), fileName, std::move(*type)});
  }
  return body;
}

}  // namespace

std::optional<std::string> MediaType(std::string_view contentType) {
  // Parameters after the first ";" are dropped and each half around the slash must pass IsToken;
  // "text" with no slash gives nullopt.
  std::string_view mt = runtime::TrimSpace(contentType.substr(0, contentType.find(';')));
  auto slash = mt.find('/');
  if (slash == std::string_view::npos || !IsToken(mt.substr(0, slash)) || !IsToken(mt.substr(slash + 1))) {
    return std::nullopt;
  }
  return runtime::ToLower(mt);
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  // By name; a multimap keeps the values of one name in their order.
  const std::multimap<std::string, std::string> sorted(fields.begin(), fields.end());
  boost::urls::encoding_opts opts;
  // space_as_plus writes spaces as "+", and every byte outside the unreserved set is
  // percent-encoded, so "a&b" becomes "a%26b".
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += '&';
    out += boost::urls::encode(name, boost::urls::unreserved_chars, opts);
    out += '=';
    out += boost::urls::encode(value, boost::urls::unreserved_chars, opts);
  }
  return out;
}

Result<RequestBody> buildHTTPRequestBody(std::string_view workingDir, const v1::ExecuteHttpRequestRequest& request) {
  const std::string_view contentType = runtime::TrimSpace(request.content_type());
  const bool hasForm = !request.form_fields().empty();
  const bool hasFiles = !request.files().empty();
  // An empty body counts as no body, so an empty raw body combined with form fields passes.
  if (!request.body().empty() && (hasForm || hasFiles)) {
    return runtime::Fail(runtime::NewError("raw body cannot be combined with form fields or file uploads"));
  }
  // The type is trimmed first, so only an inner CR, LF or NUL is refused here; the value goes into
  // a header line.
  if (HasLineBreakOrNul(contentType)) {
    return runtime::Fail(runtime::NewError("content_type cannot contain CR, LF or NUL characters"));
  }
  // Files force multipart even when the content type says URL-encoded or anything else, and
  // multipart then replaces that type; a form field together with a file is sent as multipart.
  if (hasFiles || MediaType(contentType) == kMultipartFormData) return buildMultipartBody(workingDir, request);
  if (hasForm) return buildFormURLEncodedBody(contentType, request);
  RequestBody body;
  body.raw = request.body();
  body.contentType = std::string(contentType);
  // With no content type, any Content-Type already in the headers is kept; the raw body may be
  // empty.
  body.replacesContentType = !contentType.empty();
  return body;
}

}  // namespace wexlam::httpclient
