// The release manifest of one update channel and the requests of the update
// service (GET, bearer token when one is stored, no other headers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "core/backend/http_transfer.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::update {

struct Manifest {
  std::string version;  // "1.4.0" or "v1.4.0-rc.2"
  std::string sha256;   // hexadecimal digest of the channel's executable, or empty
};

// Manifests are small; a larger answer is refused rather than held in memory.
inline constexpr size_t kMaxManifestSize = 1 << 20;

// A GET of `path` resolved against remoteURL.
runtime::Result<core::backend::HttpRequest> NewUpdateRequest(boost::urls::url_view remoteURL,
                                                             std::string_view path,
                                                             std::string_view token);

// The channel's manifest; nullopt when the server answers with any status
// but 200. A transport failure comes back through HandleTLSError.
runtime::Result<std::optional<Manifest>> FetchManifest(const runtime::Context& ctx,
                                                       const core::backend::HttpClient& client,
                                                       boost::urls::url_view remoteURL,
                                                       std::string_view channel,
                                                       std::string_view token);

}  // namespace wexlam::update
