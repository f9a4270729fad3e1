/*
 * Starts an interactive shell on a fresh pseudo-terminal and wraps it as a TerminalProcess whose
 * blocking calls can be cut short. StartTerminalProcess picks the shell, copies this process's
 * environment, opens the pty with a non-blocking master sized for the tab, and spawns the shell
 * with the slave as its controlling terminal. Read and Write poll the master together with a
 * wake-up descriptor. Close sets the closed flag, signals the shell's group and then fires the
 * wake-up, so blocked calls return and see the flag. Wait watches a pidfd when the kernel offers
 * one, and otherwise falls back to timed waits.
 */
#include "services/terminal/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/process/child_process.h"
#include "internal/process/wakeup.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"
#include "internal/runtime/mutex.h"

extern char** environ;

namespace wexlam::terminal {

const runtime::Error ErrEOF = runtime::NewError("EOF");
const runtime::Error ErrClosed = runtime::NewError("file already closed");

namespace {

using runtime::UniqueFd;

// Wall-clock nanoseconds since the epoch, used as the unique part of tab and session ids.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// TIOCSWINSZ tells the pty, and so the shell, the new size; the pixel fields stay zero from the
// value-initialisation.
runtime::Status SetWindowSize(int fd, int columns, int rows) {
  struct winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return runtime::Fail(runtime::ErrnoError(errno));
  return runtime::Ok();
}

class UnixTerminalProcess final : public TerminalProcess {
 public:
  UnixTerminalProcess(process::ChildProcess child, UniqueFd master)
      : child_(std::move(child)), master_(std::move(master)) {}

  // The master is closed here, not in Close: a reader may still be between
  // its poll and its read, and a descriptor number closed under it could
  // meanwhile name another file.
  ~UnixTerminalProcess() override = default;

  // The poll has no timeout, so Read sleeps until output arrives, the slave hangs up or Close
  // fires the wake-up. closed_ is checked again after the poll because a wake-up can return while
  // the master is not readable.
  runtime::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_.load()) return runtime::Fail(ErrClosed);
      pollfd fds[2] = {{master_.Get(), POLLIN, 0}, {wakeup_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return runtime::Fail(runtime::ErrnoError(errno));
      }
      if (closed_.load()) return runtime::Fail(ErrClosed);
      ssize_t n = ::read(master_.Get(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return runtime::Fail(ErrEOF);
      // On the non-blocking master, readiness that is gone by the time of the read gives EAGAIN,
      // and the loop polls again instead of blocking in read.
      if (errno == EAGAIN || errno == EINTR) continue;
      // Linux reports the hang-up of the last slave descriptor as EIO.
      if (errno == EIO) return runtime::Fail(ErrEOF);
      return runtime::Fail(runtime::ErrnoError(errno));
    }
  }

  runtime::Result<size_t> Write(std::string_view data) override {
    // One writer at a time, so the bytes of two sessions never interleave;
    // the wait for a shell that does not read is bounded by
    // kTerminalWriteTimeout, so the lock is never held forever.
    runtime::LockGuard lock(writeMu_);
    const auto deadline = runtime::Clock::now() + kTerminalWriteTimeout;
    size_t done = 0;
    // write may take only part of the data; done counts what the shell has received, and each pass
    // sends the rest.
    while (done < data.size()) {
      // Checked on every pass, so a Close that fires the wake-up during the POLLOUT wait ends this
      // write with ErrClosed.
      if (closed_.load()) return runtime::Fail(ErrClosed);
      ssize_t n = ::write(master_.Get(), data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return runtime::Fail(runtime::ErrnoError(errno));
      // The remaining time truncates to whole milliseconds. For example, with 0.4 ms left, left
      // becomes 0 and the write fails as timed out rather than polling with a zero timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now());
      if (left.count() <= 0) return runtime::Fail(runtime::NewError("write to terminal timed out"));
      pollfd fds[2] = {{master_.Get(), POLLOUT, 0}, {wakeup_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return runtime::Fail(runtime::ErrnoError(errno));
      }
    }
    return done;
  }

  runtime::Status Resize(int columns, int rows) override {
    if (closed_.load()) return runtime::Fail(ErrClosed);
    return SetWindowSize(master_.Get(), columns, rows);
  }

  runtime::Status Close() override {
    // exchange lets only the first caller signal and wake; every later call gets ErrClosed.
    if (closed_.exchange(true)) return runtime::Fail(ErrClosed);
    child_.SignalGroup(SIGHUP);
    // The caller itself sleeps through the grace period, giving the shell's group a chance to exit
    // on SIGHUP before SIGKILL.
    std::this_thread::sleep_for(kTerminalCloseGrace);
    child_.SignalGroup(SIGKILL);
    wakeup_.Notify();
    return runtime::Ok();
  }

  WaitResult Wait(const runtime::Context& ctx) override {
    // A pidfd becomes readable when the shell ends; the wake-up fd when ctx
    // does. Without pidfd support, poll for the exit instead.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child_.Pid(), 0)));
    process::Wakeup done;
    // ctx ending fires done, so the poll below wakes up and the next pass returns 130.
    runtime::DoneCallback cb = ctx.OnDone([&done] { done.Notify(); });
    for (;;) {
      if (ctx.Done()) return WaitResult{130, ctx.Err()};
      if (!pidfd.Valid()) {
        if (auto st = child_.WaitFor(std::chrono::milliseconds(50))) return FromStatus(*st);
        continue;
      }
      pollfd fds[2] = {{pidfd.Get(), POLLIN, 0}, {done.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return WaitResult{1, runtime::ErrnoError(errno)};
      // Only a readable pidfd reaps the child; a wake-up from done alone loops back to the
      // ctx.Done check.
      if (fds[0].revents != 0) return FromStatus(child_.Wait());
    }
  }

  int PID() const override { return static_cast<int>(child_.Pid()); }

 private:
  static WaitResult FromStatus(const process::ExitStatus& st) {
    // A death by signal, or a negative code, is reported as -1; otherwise the exit code is passed
    // through unchanged.
    if (st.signal != 0 || st.code < 0) return WaitResult{-1, std::nullopt};
    return WaitResult{st.code, std::nullopt};
  }

  process::ChildProcess child_;
  UniqueFd master_;  // non-blocking
  process::Wakeup wakeup_;
  std::atomic<bool> closed_{false};
  runtime::Mutex writeMu_;
};

// stat follows symlinks and accepts any existing path, including a directory or a file that is not
// executable.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ShellCommand ResolveUnixShellFrom(const std::optional<std::string>& shellEnv) {
  std::vector<std::string> candidates;
  // For example, SHELL=" /bin/fish " is tried as "/bin/fish" first; if that path does not exist,
  // /bin/bash is tried next.
  if (shellEnv) candidates.emplace_back(runtime::TrimSpace(*shellEnv));
  for (const char* c : {"/bin/bash", "/bin/zsh", "/bin/sh"}) candidates.emplace_back(c);
  for (const auto& c : candidates) {
    if (!runtime::TrimSpace(c).empty() && Exists(c)) return ShellCommand{c, {"-i"}};
  }
  // A bare name, so the spawn has to find sh on the search path.
  return ShellCommand{"sh", {"-i"}};
}

ShellCommand ResolveUnixShell() {
  const char* shell = std::getenv("SHELL");
  return ResolveUnixShellFrom(shell != nullptr ? std::optional<std::string>(shell) : std::nullopt);
}

std::vector<std::string> NormalizeTerminalEnv(std::vector<std::string> environment) {
  auto has = [&](std::string_view prefix) {
    for (const auto& e : environment) {
      // The prefix includes '=', so TERMINAL=x does not count as TERM, while TERM= with an empty
      // value does count and is kept.
      if (e.starts_with(prefix)) return true;
    }
    return false;
  };
  if (!has("TERM=")) environment.emplace_back("TERM=xterm-256color");
  if (!has("COLORTERM=")) environment.emplace_back("COLORTERM=truecolor");
  return environment;
}

std::string CurrentProcessWorkingDirectory(int pid) {
  if (pid <= 0) return "";
  std::string link = fmt::format("/proc/{}/cwd", pid);
  // readlink neither adds a NUL nor reports truncation, so a target longer than 4096 bytes comes
  // back cut to its first 4096 bytes.
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string NewTerminalTabID() { return fmt::format("terminal-{}", UnixNanos()); }
std::string NewTerminalSessionID() { return fmt::format("terminal-session-{}", UnixNanos()); }

runtime::Result<TerminalProcessPtr> StartTerminalProcess(const std::string& workingDirectory, int columns, int rows) {
  ShellCommand shell = ResolveUnixShell();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);

  int masterFd = -1;
  int slaveFd = -1;
  if (::openpty(&masterFd, &slaveFd, nullptr, nullptr, nullptr) != 0) {
    return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "open pseudo-terminal"));
  }
  UniqueFd master(masterFd);
  UniqueFd slave(slaveFd);
  ::fcntl(master.Get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.Get(), F_SETFD, FD_CLOEXEC);
  // Non-blocking, so Read and Write only ever wait inside poll, where the wake-up from Close can
  // reach them.
  if (::fcntl(master.Get(), F_SETFL, ::fcntl(master.Get(), F_GETFL) | O_NONBLOCK) != 0) {
    return runtime::Fail(runtime::ErrnoError(errno));
  }
  if (auto st = SetWindowSize(master.Get(), columns, rows); !st) {
    return runtime::Fail(runtime::Wrap(st.error(), "set terminal size"));
  }
  char name[128];
  if (int rc = ::ptsname_r(master.Get(), name, sizeof name); rc != 0) {
    return runtime::Fail(runtime::ErrnoError(rc));
  }

  process::SpawnOptions opts;
  opts.binary = shell.program;
  opts.args = shell.args;
  opts.dir = workingDirectory;
  opts.env = NormalizeTerminalEnv(std::move(env));
  opts.controllingTerminal = name;
  auto child = process::ChildProcess::Spawn(opts);
  if (!child) return runtime::Fail(child.error());
  // The shell has its own descriptors on the slave side now.
  slave.Reset();
  return std::make_shared<UnixTerminalProcess>(std::move(*child), std::move(master));
}

}  // namespace wexlam::terminal
