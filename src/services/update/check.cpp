/*
 * Decides whether a newer agent release is offered by comparing the current version with the
 * manifest version of each channel the user's role may use. The latest channel is always checked
 * and the release-candidate channel is added for the release-candidate role. A channel with no
 * manifest is skipped; the highest version above the current one wins, and an empty result means
 * no update.
 */
#include <fmt/format.h>

#include "internal/ioutils/tls_config.h"
#include "internal/runtime/quote.h"
#include "services/update/manifest.h"
#include "services/update/update.h"

namespace wexlam::update {

using runtime::Result;

Result<UpdateCandidate> CheckForUpdate(const runtime::Context& ctx, boost::urls::url_view remoteURL,
                                       const semver::Version& current, core::backend::UserRole role,
                                       std::string_view token, std::string_view caCertPath,
                                       bool insecure) {
  std::vector<std::string_view> channels{kChannelLatest};
  if (role == core::backend::kRoleReleaseCandidates) channels.push_back(kChannelRC);

  UpdateCandidate best;
  for (std::string_view channel : channels) {
    // Fails the whole check when the manifest path cannot be resolved against remoteURL.
    if (auto path = core::backend::ResolveEndpoint(remoteURL, ManifestPath(channel)); !path) {
      return runtime::Fail(path.error());
    }
    auto tls = ioutils::NewTLSConfig(caCertPath, insecure);
    if (!tls) return runtime::Fail(tls.error());
    // No time limit of its own: the caller's context bounds the check.
    core::backend::HttpClient client(std::move(*tls), std::nullopt);
    auto manifest = FetchManifest(ctx, client, remoteURL, channel, token);
    if (!manifest) return runtime::Fail(manifest.error());
    // A channel whose server answers with anything but 200 has no manifest and is skipped.
    if (!*manifest) continue;

    std::string_view text = (*manifest)->version;
    // Both "1.4.0" and "v1.4.0" become "v1.4.0" before parsing.
    std::string_view bare = text.starts_with('v') ? text.substr(1) : text;
    auto version = semver::Parse("v" + std::string(bare));
    if (!version) {
      return runtime::Fail(runtime::Wrapf(version.error(), "failed to parse latest version {} from channel {}: {}",
                                          runtime::Quote(text), channel, version.error()));
    }
    // A version equal to the current one is no update either.
    if (semver::LessThan(*version, current) || version->String() == current.String()) continue;
    // On a tie a later channel replaces an earlier one: latest and rc both at v1.5.0 give channel
    // rc.
    if (!best.version || !semver::LessThan(*version, *best.version)) {
      best.version = *version;
      best.channel = std::string(channel);
    }
  }
  return best;
}

}  // namespace wexlam::update
