// Cancellation and deadlines with parent -> child propagation.
//
// A Context is a cheap shared handle. Ending it (cancel, deadline or the end
// of a parent) runs the callbacks registered with OnDone, which is how a
// blocking read or a child process is interrupted: the callback shuts the
// socket down, closes the pipe or kills the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/runtime/error.h"

namespace wexlam::runtime {

using Clock = std::chrono::steady_clock;

// Fixed errors reported by Context::Err().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

// RAII registration of a callback; destroying it unregisters the callback
// (waiting for it if it is running on another thread).
class DoneCallback {
 public:
  DoneCallback() = default;
  explicit DoneCallback(std::unique_ptr<std::stop_callback<std::function<void()>>> cb)
      : cb_(std::move(cb)) {}
  void Reset() { cb_.reset(); }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class CancelFunc;

class Context {
 public:
  // The context that never ends.
  Context();

  bool Done() const;
  // nullopt while the context is live; ErrCanceled or ErrDeadlineExceeded
  // after (or the thread error of a deadline that could not be timed).
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::stop_token StopToken() const;

  // Runs fn once when the context ends (at once, on this thread, if it has
  // already ended). Keep the returned handle alive as long as fn may run.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when the context ended.
  bool WaitFor(Clock::duration d) const;

  // Sleeps for d unless the context ends first; returns false when it ended.
  bool Sleep(Clock::duration d) const { return !WaitFor(d); }

 private:
  friend class CancelFunc;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

Context Background();

// Ends its context when called or destroyed. Move-only; destroying it also
// stops the deadline timer thread, so no thread outlives the context's owner.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  ~CancelFunc();
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  std::shared_ptr<detail::ContextState> state_;
  std::jthread timer_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A deadline is timed on a thread of its own; when the system refuses one,
// the context ends at once with that error ("starting a thread: ...").
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace wexlam::runtime
