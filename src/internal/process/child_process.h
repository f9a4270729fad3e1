// One child process of the agent, started in a process group of its own.
//
// Harness tools start helpers of their own (wrappers that relaunch
// themselves), so killing only the direct child can leave processes behind.
// Every child therefore leads a new process group, and ending it signals the
// whole group. The group is signalled only while the leader has not been
// reaped, so its id cannot have been reused by an unrelated process.
//
// A child with a controlling terminal leads a new session instead, whose
// process group has the same id.
//
// The child inherits no descriptor of the agent beyond its standard streams
// (every other descriptor is closed in the child before exec), starts with an
// empty signal mask and default signal dispositions.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::process {

struct SpawnOptions {
  std::string binary;              // a path, or a name looked up in PATH
  std::vector<std::string> args;   // without the program name
  std::string dir;                 // empty: the agent's working directory
  std::vector<std::string> env;    // "NAME=value"; empty: the agent's environment
  // A stream that is not piped is connected to /dev/null.
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  // A terminal device (a pseudo-terminal's slave side, by path). When set,
  // the child leads a new session (and so a new process group), and its
  // standard streams open this terminal, which becomes its controlling
  // terminal; the pipe options are ignored.
  std::string controllingTerminal;
};

// How the leader ended.
struct ExitStatus {
  int code = 0;    // exit status, or -1 when a signal ended the process
  int signal = 0;  // the ending signal, or 0
  bool Success() const { return code == 0 && signal == 0; }
};

// The error of an unsuccessful exit: "exit status N" or "signal: killed".
class ExitError final : public runtime::ErrorNode {
 public:
  explicit ExitError(ExitStatus status) : status_(status) {}
  std::string Message() const override;
  const ExitStatus& Status() const { return status_; }

 private:
  ExitStatus status_;
};

// Owns a running child: its pipes and the duty to reap it. Destroying a
// child that has not been waited for kills its group and reaps it, so no
// zombie and no stray helper is left behind. Move-only.
class ChildProcess {
 public:
  // Starts the child. The parent's ends of the requested pipes are
  // close-on-exec, so children started later by other threads do not keep
  // them open.
  static runtime::Result<ChildProcess> Spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t Pid() const;

  // The parent's ends of the pipes (invalid when the stream was not piped or
  // has been taken already).
  runtime::UniqueFd TakeStdin();
  runtime::UniqueFd TakeStdout();
  runtime::UniqueFd TakeStderr();

  // Sends `sig` to every process of the child's group; does nothing once the
  // leader has been reaped. Safe from any thread.
  void SignalGroup(int sig) const;
  void KillGroup() const;

  // Kills the group when ctx ends; keep the handle while the child runs.
  [[nodiscard]] runtime::DoneCallback KillOnDone(const runtime::Context& ctx) const;

  // Waits for the leader to exit, kills whatever is left of its group (helpers
  // that would otherwise outlive it and hold its pipes open), then reaps it.
  // Idempotent and safe from several threads; later calls return the same
  // status.
  ExitStatus Wait() const;

  // Like Wait, but gives up after `d`; nullopt when the leader still runs.
  std::optional<ExitStatus> WaitFor(runtime::Clock::duration d) const;

  // SIGTERM to the group, then SIGKILL when the leader has not exited after
  // `grace`; returns the reaped status.
  ExitStatus Terminate(runtime::Clock::duration grace) const;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Finish();
  std::shared_ptr<State> state_;
};

}  // namespace wexlam::process
