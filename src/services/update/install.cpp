#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/ioutils/files.h"
#include "internal/ioutils/restart.h"
#include "internal/ioutils/tls_config.h"
#include "internal/ioutils/tls_errors.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"
#include "services/update/executable_check.h"
#include "services/update/manifest.h"
#include "services/update/version_probe.h"
#include "services/update/update.h"

namespace wexlam::update {

using core::backend::HttpResponse;
using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {


std::string systemTempDir(const InstallOptions& options) {
  if (!options.tempDir.empty()) return options.tempDir;
  if (const char* t = std::getenv("TMPDIR")) {
    std::string_view dir = runtime::TrimSpace(t);
    if (!dir.empty()) return std::string(dir);
  }
  return "/tmp";
}

Status systemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return runtime::Ok();
  Error cause = runtime::ErrnoError(errno);
  return runtime::Fail(runtime::Wrapf(cause, "rename {} {}: {}", from, to, cause));
}

// Where the download is written and how it is installed.
struct Destination {
  std::string exePath;
  std::string tempPath;
  bool besideExecutable = false;  // the executable's directory is writable
  runtime::UniqueFd fd;
};

// Steps 3 and 4 of the installation: choose and open the temporary file.
Result<Destination> openDestination(const InstallOptions& options) {
  Destination d;
  if (!options.executablePath.empty()) {
    d.exePath = options.executablePath;
  } else {
    auto exe = ioutils::ExecutablePath();
    if (!exe) return runtime::Fail(exe.error());
    d.exePath = *exe;
  }
  const std::string dir = runtime::DirPath(d.exePath);
  d.besideExecutable = options.canWriteToDir ? options.canWriteToDir(dir) : ioutils::CanWriteToDir(dir);
  if (d.besideExecutable) {
    // Always a new file of our own: whatever sits at ".tmp" (a leftover, or
    // a symbolic link planted to have the download written elsewhere) is
    // removed, and the open refuses to follow or reuse anything that
    // appears there in between.
    d.tempPath = d.exePath + ".tmp";
    if (::unlink(d.tempPath.c_str()) != 0 && errno != ENOENT) {
      return runtime::Fail(runtime::PathError("remove", d.tempPath, errno));
    }
    d.fd.Reset(::open(d.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!d.fd.Valid()) return runtime::Fail(runtime::PathError("open", d.tempPath, errno));
    // The file renamed into place must be executable whatever the umask.
    if (::fchmod(d.fd.Get(), 0755) != 0) return runtime::Fail(runtime::PathError("chmod", d.tempPath, errno));
  } else {
    // mkstemp's descriptor is kept: opening the name again could follow
    // something put in its place in the shared temporary directory.
    std::string pattern = systemTempDir(options) + "/wexlam-agent-update-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      Error cause = runtime::PathError("open", pattern, errno);
      return runtime::Fail(runtime::Wrapf(cause, "failed to create system temp file: {}", cause));
    }
    d.fd.Reset(fd);
    d.tempPath = pattern;
    // Owner-only, and executable so that its version can be asked.
    if (::fchmod(d.fd.Get(), 0700) != 0) return runtime::Fail(runtime::PathError("chmod", d.tempPath, errno));
  }
  return d;
}

// Writes a 200 answer into the temporary file; any other status stops the
// transfer before a file is made.
class DownloadWriter final : public core::backend::ResponseHandler {
 public:
  DownloadWriter(std::string channel, const InstallOptions& options)
      : channel_(std::move(channel)), options_(options) {}

  Status OnResponse(const HttpResponse& r) override {
    total_ = r.contentLength;
    if (r.status != 200) {
      refusal_ = runtime::Errorf("failed to download binary from channel {}: {}", channel_, r.statusLine);
      return runtime::Fail(*refusal_);
    }
    if (total_ > maxBytes()) {
      refusal_ = tooLarge();
      return runtime::Fail(*refusal_);
    }
    auto d = openDestination(options_);
    if (!d) {
      refusal_ = d.error();
      return runtime::Fail(d.error());
    }
    dest_ = std::move(*d);
    return runtime::Ok();
  }

  Status OnData(std::string_view data) override {
    if (verifier_.Size() + static_cast<int64_t>(data.size()) > maxBytes()) {
      oversized_ = true;
      return runtime::Fail(tooLarge());
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(dest_->fd.Get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return runtime::Fail(runtime::PathError("write", dest_->tempPath, errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    verifier_.Update(data);
    if (options_.progress) options_.progress(verifier_.Size(), total_);
    return runtime::Ok();
  }

  // Why no file was written: a refused status or a failure to open it.
  const std::optional<Error>& Refusal() const { return refusal_; }
  std::optional<Destination>& Dest() { return dest_; }
  const DownloadVerifier& Verifier() const { return verifier_; }
  // The body went over the size limit.
  bool Oversized() const { return oversized_; }

 private:
  int64_t maxBytes() const { return options_.maxDownloadBytes > 0 ? options_.maxDownloadBytes : kMaxDownloadBytes; }
  Error tooLarge() const {
    return runtime::Errorf("the download from channel {} is larger than the limit of {} bytes", channel_, maxBytes());
  }

  std::string channel_;
  const InstallOptions& options_;
  int64_t total_ = -1;
  std::optional<Error> refusal_;
  std::optional<Destination> dest_;
  DownloadVerifier verifier_;
  bool oversized_ = false;
};

// Puts the verified download in place of the executable, keeping the old
// one as "<path>.old". The backup is a second name of the old file (a hard
// link), so the new file replaces the executable's name in one rename: the
// path never goes missing, and the running process's own name for its file
// becomes a deleted one, which is how a restart finds the new program at the
// original path (a renamed running file would be restarted from its new
// name, ".old"). Where hard links are not possible the old file is renamed
// instead and renamed back when the second step fails.
Status install(const Destination& d, const InstallOptions& options) {
  auto rename = options.rename ? options.rename : systemRename;
  const std::string oldPath = d.exePath + ".old";
  ::unlink(oldPath.c_str());
  if (::link(d.exePath.c_str(), oldPath.c_str()) == 0) {
    if (auto st = rename(d.tempPath, d.exePath); !st) {
      ::unlink(oldPath.c_str());  // the executable itself was never moved
      return runtime::Fail(runtime::Wrapf(st.error(), "failed to move new binary in place: {}", st.error()));
    }
    return runtime::Ok();
  }
  if (auto st = rename(d.exePath, oldPath); !st) {
    return runtime::Fail(runtime::Wrapf(st.error(), "failed to rename current binary: {}", st.error()));
  }
  if (auto st = rename(d.tempPath, d.exePath); !st) {
    (void)rename(oldPath, d.exePath);
    return runtime::Fail(runtime::Wrapf(st.error(), "failed to move new binary in place: {}", st.error()));
  }
  return runtime::Ok();
}

}  // namespace

std::string ErrPermissionRequired::Message() const {
  return "permission denied: move " + TempPath + " to " + DestPath;
}

Status PerformUpdate(const runtime::Context& ctx, boost::urls::url_view remoteURL,
                     const semver::Version& target, std::string_view channel, std::string_view token,
                     std::string_view caCertPath, const InstallOptions& options) {
  const std::string ch(channel.empty() ? kChannelLatest : channel);
  auto request = NewUpdateRequest(remoteURL, DownloadPath(ch), token);
  if (!request) return runtime::Fail(request.error());
  // Executables are only ever fetched over a verified connection, whatever
  // --insecure says.
  auto tls = ioutils::NewTLSConfig(caCertPath, false);
  if (!tls) return runtime::Fail(tls.error());
  core::backend::HttpClient client(std::move(*tls), std::nullopt);

  // The digest the channel publishes, read over the same verified client.
  auto manifest = FetchManifest(ctx, client, remoteURL, ch, token);
  if (!manifest) return runtime::Fail(manifest.error());
  const std::string expectedDigest = *manifest ? (*manifest)->sha256 : "";

  DownloadWriter writer(ch, options);
  auto res = client.Do(ctx, *request, writer);
  if (!res.response) return runtime::Fail(ioutils::HandleTLSError(*res.err));
  if (writer.Refusal()) return runtime::Fail(*writer.Refusal());

  Destination& dest = *writer.Dest();
  auto discard = [&dest] { ::unlink(dest.tempPath.c_str()); };
  if (res.err) {
    dest.fd.Reset();
    // A ".tmp" beside the executable stays; a file in the temp directory
    // goes, and so does anything cut off at the size limit.
    if (!dest.besideExecutable || writer.Oversized()) discard();
    return runtime::Fail(*res.err);
  }
  if (dest.fd.Close() != 0) {
    Error err = runtime::PathError("close", dest.tempPath, errno);
    if (!dest.besideExecutable) discard();
    return runtime::Fail(err);
  }
  // Nothing unverified is left behind where it could be mistaken for a
  // release.
  if (auto st = writer.Verifier().Verify(ch, expectedDigest); !st) {
    discard();
    return st;
  }
  // The release must be the version it was announced as: installing one
  // that is not would restart into an update of the same kind, for ever.
  auto checkVersion = options.checkVersion ? options.checkVersion : CheckReportedVersion;
  if (auto st = checkVersion(ctx, dest.tempPath, target); !st) {
    discard();
    return st;
  }
  if (!dest.besideExecutable) {
    return runtime::Fail(runtime::MakeError<ErrPermissionRequired>(dest.tempPath, dest.exePath));
  }
  return install(dest, options);
}

}  // namespace wexlam::update
