// The version command.
#include <CLI/CLI.hpp>

#include "cmd/commands.h"
#include "config/config.h"
#include "internal/ioutils/console.h"

namespace wexlam::cmd {

namespace {

// The configuration is loaded only to read Version and Env; a load failure is reported through
// Fatalf.
int runVersion(const Options& options) {
  ioutils::OutputWriterPtr out = ioutils::NewStdoutWriter();
  ioutils::ErrorWriterPtr errw = ioutils::NewStderrWriter();
  auto cfg = config::LoadBaseConfig(options.insecure);
  if (!cfg) errw->Fatalf("initializing config: {}\n", cfg.error());
  // Only a local build names its environment, so its line ends in "(local)".
  if (cfg->Env == "local") {
    out->Printf("Wexlam Dev Agent {} ({})\n", cfg->Version.String(), cfg->Env);
  } else {
    out->Printf("Wexlam Dev Agent {}\n", cfg->Version.String());
  }
  return 0;
}

}  // namespace

void RegisterVersionCommand(CLI::App& root, CommandContext& ctx) {
  CLI::App* version = root.add_subcommand("version", "Print the version number of Wexlam Dev Agent");
  version->footer("All software has versions. This is Wexlam Dev Agent's.");
  // As with the other commands, the result reaches ctx.exitCode through a reference capture, so
  // ctx must outlive the parse.
  version->callback([&ctx] { ctx.exitCode = runVersion(ctx.options); });
}

}  // namespace wexlam::cmd
