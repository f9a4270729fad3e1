// Running short-lived external commands: one request in, captured output
// and exit code out. Long-running streamed children use ChildProcess
// directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/process/child_process.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::process {

struct Request {
  std::string Binary;             // a path, or a name looked up in PATH
  std::vector<std::string> Args;  // without the program name
  std::string Dir;                // empty: the agent's working directory
  std::vector<std::string> Env;   // "NAME=value" each; empty: the agent's environment
  std::string Stdin;              // fed to standard input; empty: no input
  bool TrimStdout = false;        // remove surrounding white space from Stdout
};

struct Result {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;  // -1 when a signal ended the process
};

// What a run gives back: the captured output always, and an error when the
// command could not run or did not succeed (a CommandError for an
// unsuccessful exit).
struct Outcome {
  Result result;
  std::optional<runtime::Error> err;
  bool Ok() const { return !err.has_value(); }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the command to its end. When ctx ends, the command's process group
  // is killed.
  virtual Outcome Run(const runtime::Context& ctx, const Request& request) const = 0;
};

// The runner of real commands. Each run starts the program in a process
// group of its own with only its standard streams open, reads its output
// and error without blocking on either, and reaps it.
class ExecRunner final : public Runner {
 public:
  using SpawnFunc = std::function<runtime::Result<ChildProcess>(const SpawnOptions&)>;

  // How long output is still collected after the program has exited or been
  // killed: helpers that escaped the process group may hold the pipes open,
  // and the run must not wait for them.
  static constexpr auto kOutputDrainGrace = std::chrono::milliseconds(500);
  // A program that cannot be started because its file is being written
  // ("text file busy") is retried this many times in all, this far apart.
  static constexpr int kMaxStartAttempts = 5;
  static constexpr auto kBusyRetryDelay = std::chrono::milliseconds(10);

  ExecRunner();
  // `spawn` replaces process creation (tests inject start failures).
  explicit ExecRunner(SpawnFunc spawn) : spawn_(std::move(spawn)) {}

  Outcome Run(const runtime::Context& ctx, const Request& request) const override;

 private:
  Outcome RunOnce(const runtime::Context& ctx, const Request& request) const;
  SpawnFunc spawn_;
};

}  // namespace wexlam::process
