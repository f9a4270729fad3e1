/*
 * Turns SIGINT and SIGTERM into reads on a signalfd, which a watcher thread polls alongside an
 * eventfd used to stop it. State is held through a shared_ptr by both the object and the watcher's
 * lambda, and mu guards its phase and queued signal. Handle either queues the signal for Wait or
 * ends the process. The caller's order is: construct, check Started, call Running, then call Wait.
 */
#include "internal/runtime/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "internal/runtime/child_groups.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/thread.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::runtime {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The child groups are killed before the process dies.
[[noreturn]] void dieOf(int sig) {
  KillChildGroups();
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Pending and raised on this thread, where it is now unblocked: the
  // default action ends the process as the signal's own death.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

// Running begins only after Running(), and Stopping only after Wait() returns.
enum class Phase { kPreparing, kRunning, kStopping };

struct StopSignals::State {
  std::function<void(int)> onForcedExit;
  UniqueFd sigFd;
  UniqueFd stopFd;
  Mutex mu;
  std::condition_variable_any cv;
  Phase phase GUARDED_BY(mu) = Phase::kPreparing;
  int queued GUARDED_BY(mu) = 0;
  std::thread watcher;

  // Only the first signal seen in Running with nothing queued is handed over. A signal while
  // preparing or stopping, or one arriving after a stop is already queued, ends the process. The
  // callback runs without mu held.
  void Handle(int sig) {
    {
      LockGuard lock(mu);
      if (phase == Phase::kRunning && queued == 0) {
        queued = sig;
        cv.notify_all();
        return;
      }
    }
    if (onForcedExit) onForcedExit(sig);
    dieOf(sig);
  }

  void Watch() {
    for (;;) {
      struct pollfd fds[2] = {{sigFd.Get(), POLLIN, 0}, {stopFd.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A write to stopFd by the destructor ends the loop.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      // A short read is skipped and polling goes on.
      if (::read(sigFd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        Handle(static_cast<int>(info.ssi_signo));
      }
    }
  }
};

StopSignals::StopSignals(std::function<void(int)> onForcedExit) : state_(std::make_shared<State>()) {
  state_->onForcedExit = std::move(onForcedExit);
  const sigset_t set = stopSet();
  // The signals must be blocked so that they reach the signalfd instead of their default action.
  // Threads started later inherit the mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  state_->sigFd = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  state_->stopFd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!state_->sigFd.Valid() || !state_->stopFd.Valid()) {
    // Without a watcher the signals keep their default action: they still
    // end the process at every step, only without the orderly shutdown.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  // The lambda's copy of state_ keeps State alive for as long as the watcher runs.
  auto watcher = StartThread([s = state_] { s->Watch(); });
  if (!watcher) {
    // No watcher: the signals keep their default action, and the caller
    // hears why (see Started).
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    startError_ = Wrap(watcher.error(), "starting the stop signal watcher");
    return;
  }
  state_->watcher = std::move(*watcher);
}

Status StopSignals::Started() const {
  if (startError_) return Fail(*startError_);
  return Ok();
}

StopSignals::~StopSignals() {
  // The watcher is not joinable when it never started, so nothing needs waking.
  if (state_->watcher.joinable()) {
    uint64_t one = 1;
    // Any count written makes stopFd readable and wakes poll.
    [[maybe_unused]] ssize_t n = ::write(state_->stopFd.Get(), &one, sizeof one);
    state_->watcher.join();
  }
}

void StopSignals::Running() {
  LockGuard lock(state_->mu);
  // Once in Stopping, the phase does not go back to Running.
  if (state_->phase == Phase::kPreparing) state_->phase = Phase::kRunning;
}

int StopSignals::Wait() {
  UniqueLock lock(state_->mu);
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->queued != 0; });
  // From here on a further signal ends the process. queued is left set, so a second Wait returns
  // the same value at once.
  state_->phase = Phase::kStopping;
  return state_->queued;
}

void StopSignals::StopWithoutSignal() {
  LockGuard lock(state_->mu);
  // The first stop wins. A signal already queued keeps its place, and the phase is left unchanged.
  if (state_->queued != 0) return;
  state_->queued = kStoppedWithoutSignal;
  state_->cv.notify_all();
}

const char* StopSignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace wexlam::runtime
