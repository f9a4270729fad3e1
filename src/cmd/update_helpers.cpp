/*
 * Runs the update flow shared by RunUpdate (the update command) and StartupUpdateCheck (the
 * start-up check). Both first take the restart marker out of the environment and look up the
 * user's role from the stored token. They then ask CheckForUpdate for a candidate, refuse a
 * version this chain of restarts was already started for, and call PerformUpdate while a progress
 * line is drawn. An installation that reports ErrPermissionRequired can be finished by spawning
 * sudo for mv and chmod. After an installation the process restarts with the marker set to the
 * target version, and code that runs after restartAfterUpdate treats its return as a failed
 * restart.
 */
#include "cmd/update_helpers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/storage/profile.h"
#include "core/backend/startup_auth_client.h"
#include "internal/ioutils/prompt.h"
#include "internal/ioutils/restart.h"
#include "internal/process/child_process.h"
#include "internal/process/lookpath.h"
#include "internal/runtime/context.h"

// Passed to posix_spawn so that sudo gets the agent's current environment, including any setenv or
// unsetenv made before the spawn.
extern char** environ;

namespace wexlam::cmd {

using runtime::Error;
using runtime::Status;

namespace {

// Runs `sudo args...` in the foreground with the agent's standard streams.
// The child starts with an empty signal mask and default dispositions for
// the stop signals and SIGPIPE: `start` blocks SIGINT and SIGTERM in every
// thread, and the agent ignores SIGPIPE.
Status runSudo(const std::vector<std::string>& args) {
  // posix_spawn does no search of PATH, so sudo is resolved to a full path here first.
  auto path = process::LookPath("sudo");
  if (!path) return runtime::Fail(path.error());
  std::vector<std::string> argStrings{"sudo"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings held by argStrings, so argStrings must stay alive until
  // posix_spawn returns; the trailing nullptr ends the array as exec requires.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what goes into the
  // error.
  if (rc != 0) return runtime::Fail(runtime::PathError("fork/exec", *path, rc));

  int status = 0;
  // Retries when a signal interrupts the wait; any other failure is returned without the child's
  // status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return runtime::Fail(runtime::PathError("wait", *path, errno));
  }
  process::ExitStatus exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else {
    // Without WUNTRACED, waitpid reports only termination, so a status that did not exit means the
    // child was killed by a signal, recorded as code -1 plus the signal.
    exit.code = -1;
    exit.signal = WTERMSIG(status);
  }
  if (!exit.Success()) return runtime::Fail(runtime::MakeError<process::ExitError>(exit));
  return runtime::Ok();
}

// The role that opens the update channels: 0 unless the stored token
// identifies a user.
core::backend::UserRole lookUpRole(const runtime::Context& ctx, const config::Config& cfg,
                                   ioutils::OutputWriter* out, ioutils::ErrorWriter* fatal) {
  // With no token, role 0 is returned without any network call.
  if (cfg.Token.empty()) return 0;
  auto client = core::backend::NewStartupAuthClient(cfg.RemoteServerURL, cfg.CACertPath, cfg.InsecureSkipTLS);
  if (!client) {
    // fatal is null in the start-up check, so there a client failure falls back to role 0
    // silently.
    if (fatal != nullptr) fatal->Fatalf("initializing auth client: {}\n", client.error());
    return 0;
  }
  auto me = client->GetMe(ctx, cfg.Token);
  if (!me) {
    // out is also null at start-up, so a failed identity lookup is silent there.
    if (out != nullptr) {
      out->Printf("Warning: failed to fetch user identity: {}. Checking for latest stable updates only.\n",
                  me.error());
    }
    return 0;
  }
  return me->Role;
}

// Shows the download's progress while PerformUpdate runs.
Status performWithProgress(const runtime::Context& ctx, const config::Config& cfg,
                           const update::UpdateCandidate& found, ioutils::OutputWriter& out,
                           update::InstallOptions install) {
  DownloadProgress progress(out, ioutils::IsTerminal(STDOUT_FILENO));
  // A callback supplied by the caller takes precedence; the terminal line is then never drawn and
  // Finish prints nothing.
  if (!install.progress) {
    install.progress = [&progress](int64_t received, int64_t total) { progress.Update(received, total); };
  }
  auto st = update::PerformUpdate(ctx, cfg.RemoteServerURL, *found.version, found.channel, cfg.Token,
                                  cfg.CACertPath, install);
  // Called on failure too, so a following error message starts on a fresh line instead of after
  // the progress text.
  progress.Finish();
  return st;
}

// The version the previous process of this chain of restarts installed and
// restarted for, taken out of the environment once so that nothing the
// agent starts later inherits it.
const std::optional<std::string>& restartedForVersion() {
  // The static initializer runs once, so the variable is read and removed only on the first call;
  // later calls return the cached value.
  static const std::optional<std::string> marker = [] {
    std::optional<std::string> v;
    if (const char* e = std::getenv(std::string(kRestartedForUpdateEnv).c_str())) v = e;
    ::unsetenv(std::string(kRestartedForUpdateEnv).c_str());
    return v;
  }();
  return marker;
}

// The restart after an installation, marked with the version it is for.
Error restartAfterUpdate(std::string_view target) {
  // The marker is set only for the restart and cleared if RestartProcess returns, so a process
  // that keeps running does not pass it on to children it starts later.
  const std::string name(kRestartedForUpdateEnv);
  ::setenv(name.c_str(), std::string(target).c_str(), 1);
  Error err = ioutils::RestartProcess();
  ::unsetenv(name.c_str());
  return err;
}

}  // namespace

std::optional<std::string> RepeatedUpdateRefusal(std::string_view target, std::string_view current) {
  const auto& marker = restartedForVersion();
  // Refuses only when the marker equals the target exactly: a marker of 1.4.0 with a target of
  // 1.4.1 lets the update go ahead; current only feeds the message.
  if (!marker || *marker != target) return std::nullopt;
  return fmt::format("this agent was restarted to run {}, but it is still {}: not updating to {} again", target,
                     current, target);
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  // For example, 1023 gives "1023 B", 1536 gives "1.5 KiB" and 3145728 gives "3.0 MiB".
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
}

void DownloadProgress::Update(int64_t received, int64_t total) {
  if (!enabled_) return;
  // Rewrite the line only when what it shows changes.
  const int64_t shown = total > 0 ? received * 100 / total : received / (64 * 1024);
  if (shown == lastShown_) return;
  lastShown_ = shown;
  printed_ = true;
  if (total > 0) {
    out_.Printf("\rDownloading... {:3}% ({} of {})", shown, FormatBytes(received), FormatBytes(total));
  } else {
    out_.Printf("\rDownloading... {}", FormatBytes(received));
  }
}

void DownloadProgress::Finish() {
  // Resetting printed_ keeps a second Finish from printing another newline.
  if (printed_) out_.Print("\n");
  printed_ = false;
}

Status elevateAndMove(const std::string& tempPath, const std::string& destPath) {
  // chmod runs only after mv succeeds; a failed mv is returned as it is.
  if (auto st = runSudo({"mv", tempPath, destPath}); !st) return st;
  return runSudo({"chmod", "+x", destPath});
}

bool handleUpdateError(ioutils::OutputWriter& out, ioutils::ErrorWriter& errw, const Error& err,
                       std::string_view targetVersion) {
  // Any other error, or a "no" answer (the default is yes), takes the failure branch.
  const auto* perm = runtime::As<update::ErrPermissionRequired>(err);
  if (perm == nullptr ||
      !ioutils::PromptYesNo("Insufficient permissions to complete the update. Would you like to attempt "
                            "to elevate and complete the installation?",
                            true)) {
    errw.Errorf("Failed to update: {}. Continuing with current version.\n", err);
    return false;
  }
  if (auto st = elevateAndMove(perm->TempPath, perm->DestPath); !st) {
    errw.Errorf("failed to complete update with elevated privileges: {}\n", st.error());
    return false;
  }
  out.Printf("Wexlam Dev Agent updated successfully to {}\n", targetVersion);
  out.Println("Restarting agent...");
  Error restartErr = restartAfterUpdate(targetVersion);
  // Reached only if restartAfterUpdate returned, so that return is reported as a failed restart.
  errw.Errorf("failed to restart agent: {}. Please restart it manually.\n", restartErr);
  return true;
}

int RunUpdate(const config::Config& cfg, ioutils::OutputWriter& out, ioutils::ErrorWriter& errw,
              update::InstallOptions install) {
  (void)restartedForVersion();  // out of the environment before anything runs
  // A local build stops here, before any network call.
  if (cfg.Env == "local") {
    out.Println("Updates are disabled in development environment.");
    return 0;
  }
  // cancel is kept until return, so the kUpdateCommandTimeout deadline covers the role lookup, the
  // check and the download together.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kUpdateCommandTimeout);
  out.Println("Checking for updates...");
  const auto role = lookUpRole(ctx, cfg, &out, &errw);

  auto found = update::CheckForUpdate(ctx, cfg.RemoteServerURL, cfg.Version, role, cfg.Token, cfg.CACertPath,
                                      cfg.InsecureSkipTLS);
  // Unlike the start-up check, a failed check ends the command here.
  if (!found) errw.Fatalf("failed to check for updates: {}\n", found.error());
  if (!found->version) {
    out.Println("Wexlam Dev Agent is already up to date.");
    return 0;
  }
  const std::string target = found->version->String();
  // Checked before anything is announced or downloaded; the command then exits with 1.
  if (auto refusal = RepeatedUpdateRefusal(target, cfg.Version.String())) {
    errw.Errorf("{}\n", *refusal);
    return 1;
  }
  out.Printf("A new version is available: {} (channel: {}). Current version: {}\n", target, found->channel,
             cfg.Version.String());
  out.Println("Updating...");
  if (auto st = performWithProgress(ctx, cfg, *found, out, std::move(install)); !st) {
    // A declined or failed elevation is fatal; a completed one returns 0 after the failed restart
    // has been reported.
    if (!handleUpdateError(out, errw, st.error(), target)) errw.Fatalf("Update failed\n");
    return 0;
  }
  out.Printf("Wexlam Dev Agent updated successfully to {}\n", target);
  out.Println("Restarting agent...");
  (void)restartAfterUpdate(target);
  // Printed only when restartAfterUpdate returned.
  out.Println("Please restart the agent manually to use the new version.");
  return 0;
}

void StartupUpdateCheck(const config::Config& cfg, ioutils::OutputWriter& out, ioutils::ErrorWriter& errw,
                        update::InstallOptions install) {
  (void)restartedForVersion();  // out of the environment before anything runs
  // Missing settings, a disabled start-up check or a local build skip the whole flow.
  if (!cfg.UserSettings || !cfg.UserSettings->CheckForUpdatesOnStartup || cfg.Env == "local") return;
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kStartupUpdateTimeout);
  // Null writers keep the role lookup from printing anything or ending the start.
  const auto role = lookUpRole(ctx, cfg, nullptr, nullptr);
  auto found = update::CheckForUpdate(ctx, cfg.RemoteServerURL, cfg.Version, role, cfg.Token, cfg.CACertPath,
                                      cfg.InsecureSkipTLS);
  // A failed check and an up-to-date agent are both passed over without output.
  if (!found || !found->version) return;
  const std::string target = found->version->String();
  if (auto refusal = RepeatedUpdateRefusal(target, cfg.Version.String())) {
    errw.Errorf("{}. Continuing with current version.\n", *refusal);
    return;
  }
  // Without PromptBeforeUpdate, the update is installed without asking.
  if (cfg.UserSettings->PromptBeforeUpdate &&
      !ioutils::PromptYesNo(
          fmt::format("A new version is available: {} ({}). Do you want to update?", target, found->channel),
          true)) {
    return;
  }
  out.Printf("Updating to {} ({})...\n", target, found->channel);
  // A failed installation is handled but its result is dropped, so the start continues either way.
  if (auto st = performWithProgress(ctx, cfg, *found, out, std::move(install)); !st) {
    (void)handleUpdateError(out, errw, st.error(), target);
    return;
  }
  out.Println("Wexlam Dev Agent updated successfully. Restarting...");
  (void)restartAfterUpdate(target);
  out.Println("Please restart the agent manually to use the new version.");
}

}  // namespace wexlam::cmd
