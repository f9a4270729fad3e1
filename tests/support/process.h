// Child processes of the tests: the built executables, tools, servers.
// Each child runs in a process group of its own and ends with its owner:
// the destructor ends the group unless the child was waited for, and the
// kernel kills the child when the thread that started it ends (a test
// binary that crashes or is killed leaves nothing running). Start children
// from the test's own thread, not from a helper thread that ends earlier.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace wexlam::testing {

// A child process with its standard output and error captured to files.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends the process group (SIGTERM, then SIGKILL after a grace period) and
  // reaps the child, unless it was waited for.
  ~ChildProcess();

  int pid = -1;  // -1 when there is none (not started, or reaped)
  std::string outPath;
  std::string errPath;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits for the exit status (-1 on timeout, after which the child is
  // killed); 128+signal when a signal ended it.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether it still runs; a child that has ended is reaped (pid becomes
  // -1, its status is in exitStatus).
  bool Running();
  int exitStatus = -1;
};

struct SpawnOptions {
  std::vector<std::string> argv;               // argv[0] is a path (PATH is not searched)
  std::map<std::string, std::string> env;      // laid over this process's environment
  std::string stdinPath = "/dev/null";
  std::string outPath, errPath;                // both the same file: one log of both
  bool appendOutput = false;                   // append instead of truncating
};

// Starts the child; pid -1 when it could not be started.
ChildProcess Spawn(const SpawnOptions& options);
// The usual form: output in dir/procN.out and dir/procN.err.
ChildProcess Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& dir);

// This process's environment with `env` laid over it, as "NAME=value".
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env);

// The path of `name` on PATH, or `name` itself when it is not found.
std::string FindProgram(const std::string& name);

// The build directory (WEXLAM_BIN_DIR, else ".").
std::string BinDir();

// Exit status of a wait status: the code, or 128+signal.
int DecodeWaitStatus(int status);

}  // namespace wexlam::testing
