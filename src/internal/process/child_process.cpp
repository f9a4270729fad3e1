/*
 * Starts children with posix_spawn and tracks each through a shared State. Every child leads its
 * own process group, or its own session when a terminal is given. The State holds the pid, the
 * parent's pipe ends and the reaped status guarded by a mutex. Wait, WaitFor and Terminate all end
 * in one reaping path: it waits without reaping, kills what is left of the group, unregisters it
 * and only then reaps, so a signal never reaches a reused id. Destruction and move-assignment kill
 * and reap any child still held.
 */
#include "internal/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/process/lookpath.h"
#include "internal/runtime/child_groups.h"
#include "internal/runtime/mutex.h"

extern char** environ;

namespace wexlam::process {

using runtime::UniqueFd;

std::string ExitError::Message() const {
  if (status_.signal != 0) {
    const char* descr = ::sigdescr_np(status_.signal);
    std::string name = descr != nullptr ? descr : fmt::format("signal {}", status_.signal);
    // Only the first letter is lowercased, so a description "Killed" gives "signal: killed"; a
    // signal with no description, such as 42, gives "signal: signal 42".
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return fmt::format("exit status {}", status_.code);
}

// Shared by the ChildProcess and any KillOnDone callback. reaped and status change only under mu,
// and pid is set in Spawn before the state is shared.
struct ChildProcess::State {
  pid_t pid = -1;
  UniqueFd in, out, err;
  mutable runtime::Mutex mu;
  bool reaped GUARDED_BY(mu) = false;
  ExitStatus status GUARDED_BY(mu);
};

namespace {

// Exit code 3 gives {3,0}, death by SIGTERM gives {-1,15}, and any other status gives {-1,0}.
ExitStatus DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return ExitStatus{WEXITSTATUS(wstatus), 0};
  if (WIFSIGNALED(wstatus)) return ExitStatus{-1, WTERMSIG(wstatus)};
  return ExitStatus{-1, 0};
}

// posix_spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct Pipe {
  UniqueFd read, write;
};

// O_CLOEXEC keeps both ends out of programs exec'd elsewhere. The child's end still reaches this
// child, because dup2 onto descriptors 0–2 clears the flag there.
runtime::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Connects child descriptor `target` to `childEnd` or to /dev/null.
int ConnectStream(posix_spawn_file_actions_t* actions, int target, const UniqueFd& childEnd) {
  // A stream without a pipe goes to /dev/null: read-only for stdin, write-only for stdout and
  // stderr.
  if (childEnd.Valid()) return posix_spawn_file_actions_adddup2(actions, childEnd.Get(), target);
  int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
  return posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0);
}

}  // namespace

runtime::Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& options) {
  auto path = LookPath(options.binary);
  if (!path) return runtime::Fail(path.error());
  if (!options.dir.empty()) {
    // Checked here so that a missing directory is not reported as a missing
    // program (the child can only return one errno).
    struct stat st{};
    if (::stat(options.dir.c_str(), &st) != 0) return runtime::Fail(runtime::PathError("chdir", options.dir, errno));
    if (!S_ISDIR(st.st_mode)) return runtime::Fail(runtime::PathError("chdir", options.dir, ENOTDIR));
  }

  auto state = std::make_shared<State>();
  Pipe in, out, err;
  // No pipes are made when a terminal is given, because all three of the child's streams open the
  // terminal instead.
  if (options.pipeStdin && options.controllingTerminal.empty()) {
    auto p = MakePipe();
    if (!p) return runtime::Fail(p.error());
    in = std::move(*p);
  }
  if (options.pipeStdout && options.controllingTerminal.empty()) {
    auto p = MakePipe();
    if (!p) return runtime::Fail(p.error());
    out = std::move(*p);
  }
  if (options.pipeStderr && options.controllingTerminal.empty()) {
    auto p = MakePipe();
    if (!p) return runtime::Fail(p.error());
    err = std::move(*p);
  }

  SpawnSetup setup;
  // The GNU `?:` form keeps the first nonzero error and skips every later setup call once one has
  // failed.
  int rc = 0;
  // The child starts with an empty mask and every signal reset to default, so the spawning
  // thread's blocked or ignored signals do not carry over.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  const bool tty = !options.controllingTerminal.empty();
  // setsid runs in the child before the file actions, so the terminal opened
  // below (without O_NOCTTY) becomes the new session's controlling terminal.
  rc = rc ?: posix_spawnattr_setflags(&setup.attr, (tty ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 makes the child's pid its group id, which kill(-pid) in SignalGroup relies on.
  if (!tty) rc = rc ?: posix_spawnattr_setpgroup(&setup.attr, 0);
  rc = rc ?: posix_spawnattr_setsigmask(&setup.attr, &empty);
  rc = rc ?: posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (tty) {
    // The terminal is opened as descriptor 0 and duplicated to 1 and 2, so all three streams share
    // it.
    rc = rc ?: posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, options.controllingTerminal.c_str(),
                                                O_RDWR, 0);
    rc = rc ?: posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDOUT_FILENO);
    rc = rc ?: posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDERR_FILENO);
  } else {
    rc = rc ?: ConnectStream(&setup.actions, STDIN_FILENO, in.read);
    rc = rc ?: ConnectStream(&setup.actions, STDOUT_FILENO, out.write);
    rc = rc ?: ConnectStream(&setup.actions, STDERR_FILENO, err.write);
  }
  if (!options.dir.empty()) rc = rc ?: posix_spawn_file_actions_addchdir_np(&setup.actions, options.dir.c_str());
  // Closes every descriptor above stderr in the child, including the child's pipe ends once they
  // have been duplicated.
  rc = rc ?: posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(rc), "preparing child process"));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.binary.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (!options.env.empty()) {
    for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envArg);
  if (rc != 0) return runtime::Fail(runtime::PathError("fork/exec", *path, rc));

  state->pid = pid;
  // The group is registered only after a successful spawn; Wait unregisters it before reaping.
  runtime::RegisterChildGroup(pid);
  // Only the parent's ends are kept; the child's ends close when the local Pipes are destroyed on
  // return.
  state->in = std::move(in.write);
  state->out = std::move(out.read);
  state->err = std::move(err.read);
  return ChildProcess(std::move(state));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object already holds is killed and reaped before the other object's state is
    // taken over.
    Finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Finish(); }

void ChildProcess::Finish() {
  if (!state_) return;
  KillGroup();
  Wait();
  state_.reset();
}

pid_t ChildProcess::Pid() const { return state_->pid; }

UniqueFd ChildProcess::TakeStdin() { return std::move(state_->in); }
UniqueFd ChildProcess::TakeStdout() { return std::move(state_->out); }
UniqueFd ChildProcess::TakeStderr() { return std::move(state_->err); }

void ChildProcess::SignalGroup(int sig) const {
  runtime::LockGuard lock(state_->mu);
  // The negative pid addresses the whole group. Checking reaped under the lock keeps the signal
  // from reaching a reused id.
  if (!state_->reaped) ::kill(-state_->pid, sig);
}

void ChildProcess::KillGroup() const { SignalGroup(SIGKILL); }

runtime::DoneCallback ChildProcess::KillOnDone(const runtime::Context& ctx) const {
  // The callback holds the state, not this object, so it stays valid if the
  // ChildProcess is moved.
  std::shared_ptr<State> state = state_;
  return ctx.OnDone([state] {
    runtime::LockGuard lock(state->mu);
    if (!state->reaped) ::kill(-state->pid, SIGKILL);
  });
}

ExitStatus ChildProcess::Wait() const {
  {
    runtime::LockGuard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait without reaping: while the leader is a zombie its pid, and so the
  // group id, cannot be reused, which makes the group kill below safe.
  siginfo_t info{};
  // Retries on EINTR. WNOWAIT leaves the child waitable, so the later waitpid still collects its
  // status.
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  runtime::LockGuard lock(state_->mu);
  // Checked again because another thread may have reaped the child while this one was waiting.
  if (state_->reaped) return state_->status;
  ::kill(-state_->pid, SIGKILL);
  // Out of the registry before the leader is reaped and its id can be reused.
  runtime::UnregisterChildGroup(state_->pid);
  int wstatus = 0;
  pid_t r;
  while ((r = ::waitpid(state_->pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
  state_->status = r == state_->pid ? DecodeStatus(wstatus) : ExitStatus{-1, 0};
  return state_->status;
}

std::optional<ExitStatus> ChildProcess::WaitFor(runtime::Clock::duration d) const {
  const auto deadline = runtime::Clock::now() + d;
  while (true) {
    {
      runtime::LockGuard lock(state_->mu);
      if (state_->reaped) return state_->status;
    }
    siginfo_t info{};
    // WNOHANG makes this a poll; si_pid stays zero while the leader is still running.
    int rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (rc != 0 && errno != EINTR) return Wait();  // ECHILD: reaped meanwhile
    if (rc == 0 && info.si_pid != 0) return Wait();
    auto now = runtime::Clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeps at most 5 ms per round, and less when the deadline is nearer: 12 ms left gives sleeps
    // of 5, 5, then 2.
    std::this_thread::sleep_for(std::min<runtime::Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

ExitStatus ChildProcess::Terminate(runtime::Clock::duration grace) const {
  SignalGroup(SIGTERM);
  // A leader that exits within the grace period is reaped through WaitFor's call to Wait, which
  // also kills any leftover helpers.
  if (auto st = WaitFor(grace)) return *st;
  KillGroup();
  return Wait();
}

}  // namespace wexlam::process
