// The command tree: each command registers itself on the root command.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace wexlam::cmd {

// Values of the command-line options, read by the command bodies.
struct Options {
  bool insecure = false;
  std::string harness;
  std::string workspace;
  std::string token;
};

// Each command's body ends the process itself (exit status 1 on failure)
// unless it reports an error to the caller through `exitCode`.
struct CommandContext {
  Options& options;
  int exitCode = 0;
};

void RegisterLoginCommand(CLI::App& root, CommandContext& ctx);
void RegisterLogoutCommand(CLI::App& root, CommandContext& ctx);
void RegisterStartCommand(CLI::App& root, CommandContext& ctx);
void RegisterUpdateCommand(CLI::App& root, CommandContext& ctx);
void RegisterVersionCommand(CLI::App& root, CommandContext& ctx);
void RegisterWhoamiCommand(CLI::App& root, CommandContext& ctx);

// Runs the command tree on the process arguments; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace wexlam::cmd
