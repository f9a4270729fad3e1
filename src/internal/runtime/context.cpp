/*
 * Contexts are shared ContextState records, each holding a stop_source, a mutex-guarded error and
 * a condition variable. Cancel records the first reason, then requests stop and wakes waiters.
 * WithCancel links a child to its parent through a stop_callback that copies the parent's reason
 * into the child. WithDeadline adds a timer thread that waits on the child's condition variable
 * until the deadline. CancelFunc owns that thread and cancels before it joins, so the timer always
 * wakes. A Background state is flagged `never` and registers no callbacks.
 */
#include "internal/runtime/context.h"

#include "internal/runtime/mutex.h"
#include "internal/runtime/thread.h"

namespace wexlam::runtime {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

struct ContextState {
  std::stop_source source;
  mutable Mutex mu;
  std::condition_variable_any cv;
  // Set under mu before request_stop, so a callback or waiter that sees the stop also finds a
  // reason.
  std::optional<Error> err GUARDED_BY(mu);  // set before source.request_stop()
  std::optional<Clock::time_point> deadline;
  // Keeps the parent alive and forwards its end to this context.
  std::shared_ptr<ContextState> parent;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  bool never = false;  // Background: no stop source in use

  void Cancel(const Error& why) {
    {
      LockGuard lock(mu);
      // Only the first reason is kept; a later cancel, such as a deadline after a manual cancel,
      // does nothing and does not request stop again.
      if (err) return;
      err = why;
    }
    // Called outside the lock: request_stop runs child links on this thread, and they lock this
    // state's mu to read the reason.
    source.request_stop();
    cv.notify_all();
  }
};

}  // namespace detail

using detail::ContextState;

namespace {
std::shared_ptr<ContextState> MakeBackground() {
  auto s = std::make_shared<ContextState>();
  s->never = true;
  return s;
}
}  // namespace

Context::Context() : state_(MakeBackground()) {}

Context Background() { return Context(); }

bool Context::Done() const { return state_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  LockGuard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

DoneCallback Context::OnDone(std::function<void()> fn) const {
  // Background never ends, so fn would never run; an empty handle is returned.
  if (state_->never) return DoneCallback();
  return DoneCallback(
      std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn)));
}

void Context::Wait() const {
  UniqueLock lock(state_->mu);
  // The predicate tests err under the same mutex Cancel sets it under, and Cancel notifies after
  // setting it, so no wakeup is lost.
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration d) const {
  UniqueLock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&]() REQUIRES(state_->mu) { return state_->err.has_value(); });
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    if (timer_.joinable()) timer_.join();
    state_ = std::move(other.state_);
    timer_ = std::move(other.timer_);
  }
  return *this;
}

CancelFunc::~CancelFunc() {
  (*this)();
  // timer_ (a jthread) joins on destruction; it wakes because the context ended.
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  // The child inherits the parent's deadline, so Deadline() reports the earlier one, and
  // WithDeadline compares against it.
  s->deadline = parent.state_->deadline;
  if (!parent.state_->never) {
    s->parent = parent.state_;
    ContextState* raw = s.get();
    // The callback lives inside s, and s holds the parent through `parent`, so both raw pointers
    // stay valid while it can run.
    ContextState* praw = parent.state_.get();
    // Runs at once if the parent has already ended.
    s->parentLink.emplace(parent.state_->source.get_token(), std::function<void()>([raw, praw] {
                            std::optional<Error> why;
                            {
                              LockGuard lock(praw->mu);
                              why = praw->err;
                            }
                            // The parent's reason, such as ErrDeadlineExceeded, passes down;
                            // ErrCanceled is used only if none is recorded.
                            raw->Cancel(why.value_or(ErrCanceled));
                          }));
  }
  CancelFunc cancel;
  cancel.state_ = s;
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = cancel.state_;
  // Example: the parent ends at t+5s and t+10s is asked for; the child keeps t+5s and starts no
  // timer.
  if (s->deadline && *s->deadline <= deadline) {
    return {std::move(ctx), std::move(cancel)};  // the parent's deadline comes first
  }
  s->deadline = deadline;
  // A deadline already past ends the context at once, without a thread.
  if (Clock::now() >= deadline) {
    s->Cancel(ErrDeadlineExceeded);
    return {std::move(ctx), std::move(cancel)};
  }
  std::shared_ptr<ContextState> st = s;
  auto timer = StartThread<std::jthread>([st, deadline] {
    UniqueLock lock(st->mu);
    // wait_until returns false only when the deadline passed with no reason set; an earlier cancel
    // makes the predicate true and the thread exits.
    if (!st->cv.wait_until(lock, deadline, [&]() REQUIRES(st->mu) { return st->err.has_value(); })) {
      // Unlocked first because Cancel takes mu itself.
      lock.unlock();
      st->Cancel(ErrDeadlineExceeded);
    }
  });
  if (timer) {
    cancel.timer_ = std::move(*timer);
  } else {
    // Without its timer the deadline could not be kept: the context ends
    // at once with the reason, so the work under it is refused.
    s->Cancel(timer.error());
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace wexlam::runtime
