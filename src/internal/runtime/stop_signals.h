// SIGINT and SIGTERM for a long-running command, taken on a watcher thread.
//
// While the command prepares (prompts, network calls, child processes), a
// stop signal ends the process at once, as it would without any handling:
// the child process groups are killed first, then the signal is raised again
// with its default action. Once the command runs (Running), the first signal
// is handed to Wait, where the command performs its orderly shutdown; a
// further signal during that shutdown ends the process at once again.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/runtime/error.h"

namespace wexlam::runtime {

class StopSignals {
 public:
  // Blocks both signals in the calling thread, and so in every thread it
  // starts later, and starts the watcher. Construct it before any other
  // thread. `onForcedExit(sig)` runs on the watcher thread just before a
  // signal ends the process.
  explicit StopSignals(std::function<void(int)> onForcedExit = {});
  // Stops the watcher; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // An error when the system refused the watcher's thread; the signals
  // then keep their default action (they end the process), and the caller
  // must not go on to Running and Wait but stop with this error.
  Status Started() const;

  // From now on a signal is queued for Wait.
  void Running();
  // Blocks until a signal is queued and returns it, or kStoppedWithoutSignal
  // after StopWithoutSignal.
  int Wait();
  // Wakes Wait as a signal would, from the program itself (a task that
  // failed): the command then takes the same orderly shutdown. Works in
  // any phase; the first stop, signal or not, is the one Wait returns.
  void StopWithoutSignal();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::optional<Error> startError_;
};

// What Wait returns after StopWithoutSignal.
inline constexpr int kStoppedWithoutSignal = -1;

// The signal's name as a stop message prints it ("interrupt", "terminated").
const char* StopSignalName(int sig);

}  // namespace wexlam::runtime
