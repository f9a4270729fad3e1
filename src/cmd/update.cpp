// The update command: finds a newer release, installs it and restarts.
#include <CLI/CLI.hpp>

#include "cmd/commands.h"
#include "cmd/update_helpers.h"
#include "config/config.h"
#include "internal/ioutils/console.h"

namespace wexlam::cmd {

namespace {

// Loads the base configuration with the global insecure flag; a load failure is reported through
// Fatalf before RunUpdate is reached.
int runUpdateCommand(const Options& options) {
  ioutils::OutputWriterPtr out = ioutils::NewStdoutWriter();
  ioutils::ErrorWriterPtr errw = ioutils::NewStderrWriter();
  auto cfg = config::LoadBaseConfig(options.insecure);
  if (!cfg) errw->Fatalf("initializing config: {}\n", cfg.error());
  return RunUpdate(*cfg, *out, *errw);
}

}  // namespace

void RegisterUpdateCommand(CLI::App& root, CommandContext& ctx) {
  CLI::App* update = root.add_subcommand("update", "Update Wexlam Dev Agent to the latest version");
  // The flow's result goes into ctx.exitCode; ctx is captured by reference, so it must outlive the
  // parse that runs this callback.
  update->callback([&ctx] { ctx.exitCode = runUpdateCommand(ctx.options); });
}

}  // namespace wexlam::cmd
