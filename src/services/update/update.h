// Self-update: finding a newer release on the update channels open to the
// user, and putting its executable in place of the running one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "core/backend/startup_auth_client.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "utils/semver/version.h"

namespace wexlam::update {

inline constexpr std::string_view kChannelLatest = "latest";
inline constexpr std::string_view kChannelRC = "rc";

// The newest release found, if any, and the channel it came from.
struct UpdateCandidate {
  std::optional<semver::Version> version;
  std::string channel;
};

// Reads the manifest of "latest" and, for role 1, of "rc" (in that order) and
// returns the newest version that is neither older than nor equal to
// current; on equal versions the later channel wins. A channel whose manifest
// is not served (any status but 200) is skipped; a transport failure (after
// HandleTLSError), an undecodable manifest or an unparsable version fails the
// whole check. `insecure` switches certificate verification off for the
// manifests only.
runtime::Result<UpdateCandidate> CheckForUpdate(const runtime::Context& ctx,
                                                boost::urls::url_view remoteURL,
                                                const semver::Version& current,
                                                core::backend::UserRole role, std::string_view token,
                                                std::string_view caCertPath, bool insecure);

// The executable could be downloaded but its directory is not writable: it
// waits at TempPath to be moved to DestPath with elevated rights.
class ErrPermissionRequired final : public runtime::ErrorNode {
 public:
  ErrPermissionRequired(std::string tempPath, std::string destPath)
      : TempPath(std::move(tempPath)), DestPath(std::move(destPath)) {}
  std::string Message() const override;  // "permission denied: move <temp> to <dest>"

  std::string TempPath;
  std::string DestPath;
};

// Seams of the installation; the defaults act on the running executable.
struct InstallOptions {
  // The executable to replace; empty: the running one (/proc/self/exe).
  std::string executablePath;
  // Where the download waits when the executable's directory is not
  // writable; empty: $TMPDIR, or /tmp.
  std::string tempDir;
  // Writability test of the executable's directory; empty: CanWriteToDir.
  std::function<bool(std::string_view dir)> canWriteToDir;
  // Called as the download proceeds; total is -1 when the size is unknown.
  std::function<void(int64_t received, int64_t total)> progress;
  // rename(2) of the installation steps; empty: the system call. Tests make
  // a step fail with it.
  std::function<runtime::Status(const std::string& from, const std::string& to)> rename;
  // Largest download accepted; 0: kMaxDownloadBytes.
  int64_t maxDownloadBytes = 0;
  // Asks the downloaded executable for its version; empty:
  // CheckReportedVersion.
  std::function<runtime::Status(const runtime::Context& ctx, const std::string& path,
                                const semver::Version& target)>
      checkVersion;
};

// No release of the agent comes near this size; a download that goes
// beyond it is stopped and removed.
inline constexpr int64_t kMaxDownloadBytes = int64_t{512} * 1024 * 1024;

// Downloads the channel's executable ("latest" when channel is empty) over a
// verified TLS connection (never --insecure) and installs it: the running
// executable is kept as "<path>.old" and the download renamed into its
// place; when that fails the old executable stays (or is put back). The download
// must be a non-empty x86-64 Linux ELF executable of at most
// kMaxDownloadBytes, have the "sha256" digest the channel's manifest names
// (if any), and report `target` when asked for its version; otherwise it is
// removed and nothing is installed. When the directory is not writable the
// result is an ErrPermissionRequired.
runtime::Status PerformUpdate(const runtime::Context& ctx, boost::urls::url_view remoteURL,
                              const semver::Version& target, std::string_view channel,
                              std::string_view token, std::string_view caCertPath,
                              const InstallOptions& options = {});

// "/download/agent/<channel>/manifest.json".
std::string ManifestPath(std::string_view channel);
// "/download/agent/<channel>/wexlam-agent-linux-x64".
std::string DownloadPath(std::string_view channel);

}  // namespace wexlam::update
