/*
 * Builds the root command line with the global --insecure flag and six subcommands, which all
 * share one Options through a CommandContext, then parses and turns the outcome into the exit
 * status. Help requests exit through the library and parse errors give 1. No subcommand prints the
 * help and gives 0; otherwise the status is what the chosen subcommand's callback stored in
 * ctx.exitCode.
 */
#include <CLI/CLI.hpp>

#include "cmd/commands.h"

namespace wexlam::cmd {

int Execute(int argc, char** argv) {
  Options options;
  CommandContext ctx{options};
  CLI::App app{
      "Wexlam Dev Agent - Local backend for mobile development\n"
      "\n"
      "Wexlam Dev Agent is a local backend that runs on your machine, exposes a JSON-RPC API,\n"
      "and manages workspace and session state.",
      "wexlam-agent"};
  // Lets the inherited --insecure follow the subcommand name.
  app.fallthrough();
  // At most one subcommand per run; zero is allowed and handled after parsing.
  app.require_subcommand(0, 1);
  app.add_flag("--insecure", options.insecure, "Allow insecure TLS connections (useful for corporate VPNs/proxies)");

  RegisterLoginCommand(app, ctx);
  RegisterLogoutCommand(app, ctx);
  RegisterStartCommand(app, ctx);
  RegisterUpdateCommand(app, ctx);
  RegisterVersionCommand(app, ctx);
  RegisterWhoamiCommand(app, ctx);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    // Every parser error (unknown command or option, missing required
    // option) ends with status 1.
    return 1;
  }
  if (app.get_subcommands().empty()) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  return ctx.exitCode;
}

}  // namespace wexlam::cmd
