// Update manifests and executables, served from a folder laid out per
// channel:
//
//   <dir>/<channel>/manifest.json            any JSON object, e.g. {"version": "1.4.0"}
//   <dir>/<channel>/wexlam-agent-linux-x64   the executable
//
//   GET /download/agent/<channel>/manifest.json
//     200 the manifest object with "sha256" set to the lower-case hex SHA-256
//         of the channel's executable, computed from the file being served
//         (a "sha256" in the file is replaced; a stale one is logged)
//   GET /download/agent/<channel>/wexlam-agent-linux-x64
//     200 application/octet-stream, the executable
//
//   Both need no authentication. Unknown channels, channels without a
//   manifest or without the executable, other file names and channel names
//   that are not plain names ([A-Za-z0-9][A-Za-z0-9._-]*) answer 404 with a
//   JSON error body; a manifest that is not a JSON object answers 500.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/log.h"
#include "tools/devserver/digest.h"
#include "tools/devserver/router.h"

namespace wexlam::devserver {

inline constexpr std::string_view kDownloadPrefix = "/download/agent/";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kExecutableFileName = "wexlam-agent-linux-x64";

// Whether a channel name can be used as a directory name under the
// downloads folder (no separators, no "." or "..", nothing hidden).
bool ValidChannelName(std::string_view name);

class DownloadRoutes {
 public:
  // An empty dir serves nothing: every download answers 404.
  DownloadRoutes(std::string dir, runtime::LoggerPtr logger);

  // Registers the routes; this object must outlive the router.
  void Register(Router& router);

 private:
  Response Serve(const Request& req);
  Response Manifest(const std::string& channel, const std::string& channelDir);

  std::string dir_;
  runtime::LoggerPtr logger_;
  FileDigestCache digests_;
};

}  // namespace wexlam::devserver
