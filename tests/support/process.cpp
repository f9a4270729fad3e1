/*
 * Starts and ends child processes for tests. Spawn prepares environment, arguments and file
 * descriptors, then forks; the child puts itself in its own process group, asks to be killed when
 * the thread that started it ends, and runs the program. ChildProcess owns the pid: Wait, Running
 * and the destructor each reap it and set pid to -1, so a reaped child is never signalled again,
 * while a child still held at destruction gets SIGTERM on its group, five seconds, then SIGKILL.
 * MergedEnv, FindProgram and BinDir are environment and path helpers.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/files.h"

extern char** environ;

namespace wexlam::testing {

namespace {

using namespace std::chrono_literals;

// How long a child that is being ended gets for its own shutdown (the agent
// stops its shells and harness tools) before it is killed.
constexpr auto kTerminateGrace = 5s;

// Same null-terminated array for execve; the strings must outlive it.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Reaps `pid` if it has ended within `timeout`; its wait status then.
bool ReapWithin(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    // ECHILD means the child was already reaped elsewhere, so it counts as ended, though this call
    // then did not set *status.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::atomic<int> spawnCounter{0};

}  // namespace

// For example, exit(3) gives 3 and death by SIGKILL (9) gives 137; any other status gives -1.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(other.pid), outPath(std::move(other.outPath)), errPath(std::move(other.errPath)),
      exitStatus(other.exitStatus) {
  // The moved-from object gets pid -1 so its destructor leaves the child alone.
  other.pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // This object's own child is ended and reaped first, through the destructor, before the
    // other's is taken over.
    this->~ChildProcess();
    pid = other.pid;
    outPath = std::move(other.outPath);
    errPath = std::move(other.errPath);
    exitStatus = other.exitStatus;
    other.pid = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid <= 0) return;
  int status = 0;
  // The whole group: whatever the child started in it ends too.
  ::kill(-pid, SIGTERM);
  if (!ReapWithin(pid, kTerminateGrace, &status)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::kill(-pid, SIGKILL);  // stragglers of the group
  // Marks the child gone so a second destruction after a move does nothing.
  pid = -1;
}

std::string ChildProcess::Stdout() const { return ReadWholeFile(outPath); }
std::string ChildProcess::Stderr() const { return ReadWholeFile(errPath); }

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  int status = 0;
  // On success the status is kept in exitStatus; on timeout the group is killed and reaped,
  // exitStatus is left as it was and -1 is returned.
  if (ReapWithin(pid, timeout, &status)) {
    pid = -1;
    exitStatus = DecodeWaitStatus(status);
    return exitStatus;
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  pid = -1;
  return -1;
}

bool ChildProcess::Running() {
  if (pid <= 0) return false;
  int status = 0;
  // Any result other than the pid, an error included, counts as still running.
  if (::waitpid(pid, &status, WNOHANG) != pid) return true;
  exitStatus = DecodeWaitStatus(status);
  pid = -1;
  return false;
}

bool ChildProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both files are read whole on each pass, every 20 ms; the needle in either one counts.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(needle) != std::string::npos || Stderr().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

ChildProcess Spawn(const SpawnOptions& options) {
  ChildProcess child;
  child.outPath = options.outPath;
  child.errPath = options.errPath;
  // With no program to run, the child keeps pid -1 but its output paths are still set.
  if (options.argv.empty()) return child;
  // Everything the child needs is prepared before the fork: between fork
  // and exec only async-signal-safe calls are allowed.
  std::vector<std::string> envStrings = MergedEnv(options.env);
  std::vector<std::string> args = options.argv;
  auto envp = Pointers(envStrings);
  auto argp = Pointers(args);
  // O_APPEND lets a restarted server add to the same log instead of wiping it.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.appendOutput ? O_APPEND : O_TRUNC);
  const int in = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(options.outPath.c_str(), flags, 0644);
  // One descriptor for both streams shares one file offset, so their writes follow each other
  // instead of overwriting.
  const int err = options.errPath == options.outPath ? out : ::open(options.errPath.c_str(), flags, 0644);
  const pid_t parent = ::getpid();
  // The fork happens only when all three files opened; otherwise pid -1 is returned.
  const pid_t pid = (in >= 0 && out >= 0 && err >= 0) ? ::fork() : -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the owner is gone already
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) {
    ::setpgid(pid, pid);  // also here: a kill of the group may come before the child ran
    child.pid = pid;
  }
  // The child has its own copies after dup2, and O_CLOEXEC keeps these originals out of the
  // program, so the parent's are closed here.
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (err >= 0 && err != out) ::close(err);
  return child;
}

ChildProcess Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& dir) {
  // The fourth spawn of this process, for example, writes proc4.out and proc4.err.
  const std::string base = dir + "/proc" + std::to_string(++spawnCounter);
  return Spawn(SpawnOptions{.argv = argv, .env = env, .outPath = base + ".out", .errPath = base + ".err"});
}

std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  // Entries without '=' are skipped; assignments from `env` below replace inherited values of the
  // same name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> out;
  // The result is sorted by name, as std::map orders its keys.
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= also tries the part after the last colon; an empty entry gives "/" followed by the
  // name.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  // The name comes back unchanged when no directory has it, and Spawn then runs it as a path.
  return name;
}

std::string BinDir() {
  const char* d = std::getenv("WEXLAM_BIN_DIR");
  // The same default as AgentBinary: the current directory.
  return d != nullptr ? d : ".";
}

}  // namespace wexlam::testing
