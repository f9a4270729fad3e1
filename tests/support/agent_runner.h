// Running the agent's test build for the command tests: with standard
// input from a string, or on a real pseudo-terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace wexlam::testing {

// A backend address that refuses every connection (nothing listens on port
// 1 of the loopback interface).
inline constexpr const char* kNoBackendURL = "http://127.0.0.1:1";

struct RunResult {
  int code = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs argv to its end with `input` on standard input.
RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& input, const std::string& workDir);

// A program whose standard input and output are the slave side of a
// pseudo-terminal (it is the session leader with that controlling
// terminal); standard error goes to a file.
class PtyProgram {
 public:
  PtyProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& workDir);
  ~PtyProgram();

  void Type(const std::string& keys);
  // Reads the terminal until `needle` shows up (true) or the time runs out.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the exit and reads what is left; the exit status.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& Output() const { return output_; }
  std::string Stderr() const;
  // The terminal's current mode, seen from our own slave descriptor.
  termios Mode() const;
  // The mode the terminal had before the program started.
  const termios& InitialMode() const { return initial_; }

 private:
  void Drain(int timeoutMs);
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string errPath_;
  std::string output_;
  termios initial_{};
};

// The environment of every agent run: a private home and XDG directories,
// no session bus (the keyring is unavailable, so the token goes to the
// token file), a free SOCKS5 port, and `backendURL` as the server (by
// default an address where nothing listens, never the one of a development
// server the user runs).
std::map<std::string, std::string> PrivateEnv(const std::string& root,
                                              const std::string& backendURL = kNoBackendURL);

// The test build of the agent, which takes its server from
// WEXLAMDEV_TEST_REMOTE_SERVER_URL.
std::string AgentBinary();

}  // namespace wexlam::testing
