/*
 * Runs the agent's test build in two ways: RunProgram writes the input string to a file, starts
 * the program on it through Spawn and waits at most a minute, while PtyProgram forks the program
 * onto a fresh pseudo-terminal and gathers what it prints by reading the master side. Both name
 * their per-run files from one counter shared by the whole process, so runs in the same work
 * directory never reuse a file name. PrivateEnv and AgentBinary supply the environment and path
 * that callers pass in as env and argv.
 */
#include "tests/support/agent_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace wexlam::testing {

namespace {

// Builds the null-terminated array that execve takes; the pointers point into `strings`, which
// must stay alive and unresized until the exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Atomic, so runs started from several threads still get distinct numbers.
std::atomic<int> counter{0};

}  // namespace

std::map<std::string, std::string> PrivateEnv(const std::string& root, const std::string& backendURL) {
  return {{"HOME", root + "/home"},
          {"WEXLAMDEV_TEST_REMOTE_SERVER_URL", backendURL},
          {"XDG_CONFIG_HOME", root + "/config"},
          {"XDG_STATE_HOME", root + "/state"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/no-bus"},
          // Never the fixed SOCKS5 port: an agent of the user's may have it.
          {"WEXLAMDEV_SOCKS_PORT", "0"}};
}

std::string AgentBinary() {
  const char* d = std::getenv("WEXLAM_BIN_DIR");
  return std::string(d != nullptr ? d : ".") + "/src/cmd/wexlam-agent-test";
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& input, const std::string& workDir) {
  // The third run of this process, for example, uses run3.in, run3.out and run3.err.
  const std::string base = workDir + "/run" + std::to_string(++counter);
  std::ofstream(base + ".in", std::ios::binary) << input;
  ChildProcess child = Spawn(SpawnOptions{
      .argv = argv, .env = env, .stdinPath = base + ".in", .outPath = base + ".out", .errPath = base + ".err"});
  RunResult r;
  // A program that could not be started leaves code -1 and empty output.
  if (child.pid <= 0) return r;
  r.code = child.Wait(std::chrono::minutes(1));
  r.out = child.Stdout();
  r.err = child.Stderr();
  return r;
}

PtyProgram::PtyProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& workDir) {
  errPath_ = workDir + "/pty" + std::to_string(++counter) + ".err";
  winsize ws{24, 120, 0, 0};
  // A terminal of 24 rows by 120 columns; when none can be opened, no child is started, pid_ stays
  // -1 and the destructor closes nothing.
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
  ::tcgetattr(slave_, &initial_);
  auto envStrings = MergedEnv(env);
  auto args = argv;
  auto envp = pointers(envStrings);
  auto argp = pointers(args);
  const int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  // setsid drops any controlling terminal the child inherited, which TIOCSCTTY needs before it can
  // make the slave side the controlling terminal.
  if (pid_ == 0) {
    ::setsid();
    // Killed with its owner, also when the test binary dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the death signal was armed, in which case that signal would
    // never come.
    if (::getppid() != parent) ::_exit(127);
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(errFd, 2);
    ::close(master_);
    // The signal mask survives fork and exec, so it is cleared to let the program receive signals
    // the test thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(errFd);
}

PtyProgram::~PtyProgram() {
  // Only a child that Wait has not collected is killed and reaped here.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void PtyProgram::Type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

// Waits up to timeoutMs for the first chunk, then keeps reading only while more is ready at once,
// so it returns as soon as the terminal goes quiet; a read of zero or an error ends it.
void PtyProgram::Drain(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  while (::poll(&p, 1, timeoutMs) > 0) {
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    output_.append(buf, static_cast<size_t>(n));
    timeoutMs = 0;
  }
}

// The whole buffered output is searched, so text that arrived before this call also counts.
bool PtyProgram::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    Drain(50);
  }
  return true;
}

int PtyProgram::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // Reading while waiting keeps the program from blocking on a full terminal buffer before it can
  // exit.
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) return -1;
    Drain(20);
  }
  // Picks up what the program wrote just before it ended.
  Drain(50);
  status_ = DecodeWaitStatus(status);
  return status_;
}

std::string PtyProgram::Stderr() const { return ReadWholeFile(errPath_); }

// Read through the slave descriptor the parent kept open, so it works while the program runs.
termios PtyProgram::Mode() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

}  // namespace wexlam::testing
