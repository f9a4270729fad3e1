// The logout command: forgets the stored token without contacting the backend.
#include <CLI/CLI.hpp>

#include "cmd/commands.h"
#include "config/config.h"
#include "config/storage/token.h"
#include "internal/ioutils/console.h"

namespace wexlam::cmd {

namespace {

int runLogout(const Options& options) {
  ioutils::OutputWriterPtr out = ioutils::NewStdoutWriter();
  ioutils::ErrorWriterPtr errw = ioutils::NewStderrWriter();
  auto cfg = config::LoadBaseConfig(options.insecure);
  if (!cfg) {
    errw->Errorf("initializing config: {}\n", cfg.error());
    return 0;
  }
  // A token that is already gone counts as success; one that stays stored
  // must not be reported as logged out.
  if (auto st = storage::DeleteToken(); !st) errw->Fatalf("logging out: {}\n", st.error());
  out->Println("Successfully logged out.");
  return 0;
}

}  // namespace

void RegisterLogoutCommand(CLI::App& root, CommandContext& ctx) {
  CLI::App* logout = root.add_subcommand("logout", "Log out from Wexlam Dev");
  logout->footer("Remove the stored access token and log out from the Wexlam Dev Agent.");
  logout->callback([&ctx] { ctx.exitCode = runLogout(ctx.options); });
}

}  // namespace wexlam::cmd
