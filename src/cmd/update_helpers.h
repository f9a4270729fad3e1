// The update flows shared by the `update` command and the start-up check of
// `start`: running the check and the installation, reporting the download's
// progress, and completing an installation that needs elevated rights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "internal/ioutils/console.h"
#include "internal/runtime/error.h"
#include "services/update/update.h"

namespace wexlam::cmd {

// Deadlines of the two flows.
inline constexpr std::chrono::seconds kUpdateCommandTimeout{120};
inline constexpr std::chrono::seconds kStartupUpdateTimeout{30};

// Set for the restart that follows an installation, to the version it is
// meant to start. A process started that way never installs that same
// version again: if it is not that version, the release is not what it
// claims, and updating again would restart for ever.
inline constexpr std::string_view kRestartedForUpdateEnv = "WEXLAMDEV_RESTARTED_FOR_UPDATE";

// Why this process must not update to `target`, or nullopt when it may.
// The marker is read and removed from the environment on the first call;
// make that call before any thread is started.
std::optional<std::string> RepeatedUpdateRefusal(std::string_view target, std::string_view current);

// Handles a failed PerformUpdate. An ErrPermissionRequired (anywhere in the
// chain) offers to finish the installation with sudo; true when that worked
// (the agent then restarts itself, so true is only seen when the restart
// failed). Anything else, or a declined offer, prints
// "Failed to update: <error>. Continuing with current version." and gives
// false.
bool handleUpdateError(ioutils::OutputWriter& out, ioutils::ErrorWriter& errw, const runtime::Error& err,
                       std::string_view targetVersion);

// `sudo mv <temp> <dest>` and then `sudo chmod +x <dest>`, each run with the
// agent's own standard streams (so sudo can ask for a password) and with its
// arguments passed as they are, never through a shell.
runtime::Status elevateAndMove(const std::string& tempPath, const std::string& destPath);

// The `update` command after its configuration is loaded: check, install,
// restart. Returns the exit status (0) or ends the process through the error
// writer. `install` carries the installation seams (tests).
int RunUpdate(const config::Config& cfg, ioutils::OutputWriter& out, ioutils::ErrorWriter& errw,
              update::InstallOptions install = {});

// Step 4 of `start`: when the settings ask for it and the build is not a
// local one, look for a newer version, offer it, install it and restart.
// Failures never stop the start.
void StartupUpdateCheck(const config::Config& cfg, ioutils::OutputWriter& out, ioutils::ErrorWriter& errw,
                        update::InstallOptions install = {});

// Prints the download's progress on one line that is rewritten in place
// (carriage return), for standard output on a terminal; prints nothing when
// `enabled` is false.
class DownloadProgress {
 public:
  DownloadProgress(ioutils::OutputWriter& out, bool enabled) : out_(out), enabled_(enabled) {}
  void Update(int64_t received, int64_t total);
  // Ends the progress line, if one was printed.
  void Finish();

 private:
  ioutils::OutputWriter& out_;
  bool enabled_;
  bool printed_ = false;
  int64_t lastShown_ = -1;  // percent, or KiB when the size is unknown
};

// "1.5 MiB" and the like.
std::string FormatBytes(int64_t n);

}  // namespace wexlam::cmd
