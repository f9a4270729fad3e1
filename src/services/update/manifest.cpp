/*
 * Builds the update service's requests and fetches one channel's release manifest. FetchManifest
 * sends a GET through the caller's HTTP client with a ManifestBody handler, which keeps the body
 * of a 200 answer and stops any other answer at once. The body is then parsed as JSON, and its
 * "version" and "sha256" strings become a Manifest; a non-200 answer means the channel has no
 * manifest.
 */
#include "services/update/manifest.h"

#include <fmt/format.h>

#include "core/backend/json_fields.h"
#include "core/backend/startup_auth_client.h"
#include "internal/ioutils/tls_errors.h"
#include "services/update/update.h"

namespace wexlam::update {

using core::backend::HttpRequest;
using core::backend::HttpResponse;
using runtime::Result;
using runtime::Status;

namespace {

// Keeps a 200 answer's body; stops reading any other at once.
class ManifestBody final : public core::backend::ResponseHandler {
 public:
  Status OnResponse(const HttpResponse& r) override {
    // Failing with the skipped error ends the transfer without reading the body; FetchManifest
    // checks Ok() before the error, so this becomes "no manifest" rather than a failure.
    ok_ = r.status == 200;
    return ok_ ? runtime::Ok() : runtime::Fail(skipped());
  }
  Status OnData(std::string_view data) override {
    // The limit is checked before appending, so the body never grows past kMaxManifestSize
    // (1048576 bytes) and a larger answer fails the fetch.
    if (body_.size() + data.size() > kMaxManifestSize) {
      return runtime::Fail(runtime::Errorf("manifest exceeds {} bytes", kMaxManifestSize));
    }
    body_.append(data);
    return runtime::Ok();
  }
  bool Ok() const { return ok_; }
  const std::string& Body() const { return body_; }

  // Ends the transfer of an answer that is not a manifest.
  static const runtime::Error& skipped() {
    // One shared error object, built on first use.
    static const runtime::Error e = runtime::NewError("channel has no manifest");
    return e;
  }

 private:
  bool ok_ = false;
  std::string body_;
};

}  // namespace

std::string ManifestPath(std::string_view channel) {
  // For a channel named "stable" this is "/download/agent/stable/manifest.json".
  return fmt::format("/download/agent/{}/manifest.json", channel);
}

std::string DownloadPath(std::string_view channel) {
  // The executable's name is fixed to the Linux x64 build:
  // "/download/agent/<channel>/wexlam-agent-linux-x64".
  return fmt::format("/download/agent/{}/{}", channel, fmt::format("wexlam-agent-{}-{}", "linux", "x64"));
}

Result<HttpRequest> NewUpdateRequest(boost::urls::url_view remoteURL, std::string_view path,
                                     std::string_view token) {
  auto url = core::backend::ResolveEndpoint(remoteURL, path);
  if (!url) return runtime::Fail(url.error());
  HttpRequest req;
  req.url = *url;
  // No Authorization header is sent when the token is empty.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return req;
}

Result<std::optional<Manifest>> FetchManifest(const runtime::Context& ctx,
                                              const core::backend::HttpClient& client,
                                              boost::urls::url_view remoteURL, std::string_view channel,
                                              std::string_view token) {
  auto req = NewUpdateRequest(remoteURL, ManifestPath(channel), token);
  if (!req) return runtime::Fail(req.error());
  ManifestBody body;
  auto res = client.Do(ctx, *req, body);
  // No response at all is a transport failure, passed through HandleTLSError.
  if (!res.response) return runtime::Fail(ioutils::HandleTLSError(*res.err));
  // This test must come before the error test: a non-200 answer always carries the skipped error,
  // and reporting it would turn a missing manifest into a failure.
  if (!body.Ok()) return std::optional<Manifest>();
  // A 200 answer can still end in an error, such as a body over the size limit.
  if (res.err) return runtime::Fail(*res.err);

  auto value = core::backend::ParseJSONBody(body.Body());
  if (!value) return runtime::Fail(value.error());
  constexpr std::string_view rec = "manifest";
  auto obj = core::backend::AsObject(*value, rec);
  if (!obj) return runtime::Fail(obj.error());
  Manifest m;
  // When AsObject yields no object, the manifest is returned with empty version and digest.
  if (*obj != nullptr) {
    if (auto st = core::backend::ReadString(**obj, "version", rec, m.version); !st) {
      return runtime::Fail(st.error());
    }
    if (auto st = core::backend::ReadString(**obj, "sha256", rec, m.sha256); !st) {
      return runtime::Fail(st.error());
    }
  }
  return std::optional<Manifest>(std::move(m));
}

}  // namespace wexlam::update
