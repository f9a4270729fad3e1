// The command line of wexlam-devserver.
#pragma once

namespace wexlam::devserver {

// Parses the arguments and runs the server or a subcommand; the process's
// exit status.
int RunCli(int argc, char** argv);

}  // namespace wexlam::devserver
