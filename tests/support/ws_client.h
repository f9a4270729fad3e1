// A blocking WebSocket client for tests, plus helpers to run the built
// executables as child processes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wexlam::testing {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:<port><path>; extra request headers may be
  // given. On a refused upgrade, `status` holds the HTTP status.
  static std::unique_ptr<WsClient> Connect(int port, const std::string& path,
                                           const std::map<std::string, std::string>& headers = {},
                                           int* status = nullptr);
  ~WsClient();

  bool SendText(const std::string& text);
  bool SendBinary(const std::string& data);
  // The next message, or nullopt on error or after `timeout`.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool LastWasText() const { return lastText_; }
  void Close();
  int NativeHandle() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool lastText_ = true;
};

// A child process with its standard output and error captured to files.
struct ChildProcess {
  int pid = -1;
  std::string outPath;
  std::string errPath;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits for the exit status (-1 on timeout, after which the child is killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
};

// This process's environment with `env` laid over it, as "NAME=value".
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env);

// The path of `name` on PATH (Spawn does not search it), or `name` itself
// when it is not found.
std::string FindProgram(const std::string& name);

ChildProcess Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& dir);

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int FreePort();
std::string BinDir();

}  // namespace wexlam::testing
