// The shell behind one terminal tab: an interactive shell on a
// pseudo-terminal, leading its own session with the pty as its controlling
// terminal. Also the helpers around it: which shell, which environment, the
// shell's current directory and the ids of tabs and terminal sessions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::terminal {

// Reported by Read when the shell's side of the terminal is gone.
extern const runtime::Error ErrEOF;  // "EOF"
// Reported by Read, Write and Resize after Close.
extern const runtime::Error ErrClosed;  // "file already closed"

// How long one Write may wait for a shell that does not read its input
// before it gives up; a session's task never blocks longer than this.
inline constexpr std::chrono::seconds kTerminalWriteTimeout{10};
// Between SIGHUP and SIGKILL when a shell is closed.
inline constexpr std::chrono::milliseconds kTerminalCloseGrace{50};

struct WaitResult {
  int32_t exitCode = 0;
  std::optional<runtime::Error> err;
};

// One running shell. Read, Wait, Write, Resize and Close may be called from
// different tasks at once; Close makes a blocked Read and Wait return.
class TerminalProcess {
 public:
  virtual ~TerminalProcess() = default;
  // At least one byte, or an error (ErrEOF at the end of the output).
  virtual runtime::Result<size_t> Read(std::span<char> buf) = 0;
  // Hands over all of `data` or fails. Concurrent writes never interleave:
  // each one's bytes reach the shell together.
  virtual runtime::Result<size_t> Write(std::string_view data) = 0;
  virtual runtime::Status Resize(int columns, int rows) = 0;
  // SIGHUP, a pause of kTerminalCloseGrace, SIGKILL (to the shell's process
  // group, which the shell leads), then no more reads or writes.
  virtual runtime::Status Close() = 0;
  // 0, the exit status (1 to 255), -1 for a shell ended by a signal; 130 and
  // the context's error when ctx ends first.
  virtual WaitResult Wait(const runtime::Context& ctx) = 0;
  virtual int PID() const = 0;
};

using TerminalProcessPtr = std::shared_ptr<TerminalProcess>;

// Starts the shell in `workingDirectory` on a terminal of the given size
// (both already 1 or more). Nothing stays open on failure.
runtime::Result<TerminalProcessPtr> StartTerminalProcess(const std::string& workingDirectory, int columns, int rows);

struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// The first of $SHELL (trimmed), /bin/bash, /bin/zsh, /bin/sh that is not
// blank and exists; else "sh" from the search path. Always with "-i".
ShellCommand ResolveUnixShell();
// The same, from a given $SHELL value (nullopt: unset).
ShellCommand ResolveUnixShellFrom(const std::optional<std::string>& shellEnv);

// The environment with TERM=xterm-256color and COLORTERM=truecolor appended
// when no entry sets them; existing entries are kept as they are.
std::vector<std::string> NormalizeTerminalEnv(std::vector<std::string> environment);

// The target of /proc/<pid>/cwd; empty for pid <= 0 or when unreadable.
std::string CurrentProcessWorkingDirectory(int pid);

// "terminal-<ns>" and "terminal-session-<ns>" from the wall clock.
std::string NewTerminalTabID();
std::string NewTerminalSessionID();

}  // namespace wexlam::terminal
