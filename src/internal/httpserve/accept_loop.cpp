#include "internal/httpserve/accept_loop.h"

#include <sys/socket.h>

#include <vector>

#include "internal/runtime/thread.h"

namespace wexlam::httpserve {

const runtime::Error ErrServerClosed = runtime::NewError("http: Server closed");

void Conn::SetFd(int fd) {
  runtime::LockGuard lock(mu_);
  fd_ = fd;
  if (aborted_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::SetAborter(std::function<void()> abort) {
  {
    runtime::LockGuard lock(mu_);
    if (!aborted_) {
      aborter_ = std::move(abort);
      return;
    }
  }
  if (abort) abort();
}

void Conn::SetDeadline(Clock::time_point deadline) {
  runtime::LockGuard lock(mu_);
  deadline_ = deadline;
}

void Conn::ClearDeadline() {
  runtime::LockGuard lock(mu_);
  deadline_.reset();
}

void Conn::SetCheck(std::function<bool(Clock::time_point)> check) {
  runtime::LockGuard lock(mu_);
  check_ = std::move(check);
}

void Conn::SetBusy(bool busy) {
  runtime::LockGuard lock(mu_);
  busy_ = busy;
}

void Conn::SetDetached() {
  runtime::LockGuard lock(mu_);
  detached_ = true;
}

void Conn::Abort() {
  std::function<void()> aborter;
  {
    runtime::LockGuard lock(mu_);
    aborted_ = true;
    // shutdown(2) is safe from any thread and wakes whatever the task is
    // blocked on; the task closes the descriptor itself.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    aborter = aborter_;
  }
  // Outside the lock: the aborter takes locks of its own.
  if (aborter) aborter();
}

bool Conn::Aborted() const {
  runtime::LockGuard lock(mu_);
  return aborted_;
}

void Conn::Watch(Clock::time_point now) {
  std::function<bool(Clock::time_point)> check;
  bool expired;
  {
    runtime::LockGuard lock(mu_);
    expired = deadline_ && *deadline_ <= now;
    check = check_;
  }
  if (expired || (check && !check(now))) Abort();
}

AcceptLoop::AcceptLoop(runtime::LoggerPtr logger, AcceptLimits limits, std::string what)
    : logger_(std::move(logger)), limits_(limits), what_(std::move(what)) {}

AcceptLoop::~AcceptLoop() { Close(); }

runtime::Status AcceptLoop::Listen(const std::string& host, int port, const std::string& what) {
  // Under mu_, so that a stop either finds the listener open and shuts it
  // down, or comes first and the listener never opens.
  runtime::LockGuard lock(mu_);
  if (closing_) return runtime::Fail(ErrServerClosed);
  return listener_.Listen(host, port, what);
}

bool AcceptLoop::Closing() const {
  runtime::LockGuard lock(mu_);
  return closing_;
}

void AcceptLoop::StopLocked() {
  closing_ = true;
  listener_.Shutdown();
  cv_.notify_all();
}

void AcceptLoop::ReapFinishedLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done_) {
      // The task has finished its work; it only returns now.
      if ((*it)->thread_.joinable()) (*it)->thread_.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

// Ends the connections whose deadline passed or whose check fails; their
// blocked task then fails and ends.
void AcceptLoop::Watch() {
  runtime::UniqueLock lock(mu_);
  while (!closing_) {
    cv_.wait_for(lock, limits_.watchInterval);
    if (closing_) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Conn>> conns(conns_.begin(), conns_.end());
    // A check may write to its peer (a ping): not under the loop's lock.
    lock.unlock();
    for (auto& c : conns) c->Watch(now);
    lock.lock();
  }
}

runtime::Status AcceptLoop::Serve(const ServeFn& serve) {
  {
    runtime::LockGuard lock(mu_);
    if (closing_) return runtime::Fail(ErrServerClosed);
  }
  // Tasks may outlive this call (until Close joins them): they share a copy.
  auto task = std::make_shared<const ServeFn>(serve);
  auto watchdog = runtime::StartThread([this] { Watch(); });
  if (!watchdog) return runtime::Fail(watchdog.error());
  // Ends the watchdog on every way out of the loop.
  struct StopWatchdog {
    AcceptLoop& loop;
    std::thread& t;
    ~StopWatchdog() {
      {
        runtime::LockGuard lock(loop.mu_);
        loop.StopLocked();
      }
      t.join();
    }
  } stopWatchdog{*this, *watchdog};

  for (;;) {
    {
      runtime::UniqueLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) {
        // Once closing, Close joins the tasks: reaping here too would join
        // one thread twice.
        if (closing_) return true;
        ReapFinishedLocked();
        return limits_.atCap == AtCap::kRefuse || conns_.size() < limits_.maxConnections;
      });
      if (closing_) return runtime::Fail(ErrServerClosed);
    }
    auto fd = listener_.Accept();
    runtime::UniqueLock lock(mu_);
    if (closing_) return runtime::Fail(ErrServerClosed);
    ReapFinishedLocked();
    if (!fd) {
      if (Listener::Transient(fd.error())) {
        // The pause avoids a busy loop while descriptors are exhausted.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return runtime::Fail(runtime::Wrap(fd.error(), "accept"));
    }
    if (conns_.size() >= limits_.maxConnections) {
      logger_->Warn("connection limit reached; closing new connection",
                    {{"server", what_}, {"limit", static_cast<std::int64_t>(limits_.maxConnections)}});
      continue;  // the descriptor closes here
    }
    auto rec = std::make_shared<Conn>();
    rec->SetFd(fd->Get());
    // The task cannot finish before it is recorded: it takes mu_ at its end.
    auto thread = runtime::StartThread([this, rec, task, sock = std::move(*fd)]() mutable {
      (*task)(*rec, std::move(sock));
      rec->ForgetFd();
      {
        runtime::LockGuard done(mu_);
        rec->done_ = true;
      }
      cv_.notify_all();
    });
    if (!thread) {
      // The descriptor went with the task that never ran: the peer sees
      // its connection closed.
      logger_->Warn("connection refused", {{"server", what_}, {"error", thread.error().Message()}});
      continue;
    }
    rec->thread_ = std::move(*thread);
    conns_.push_back(std::move(rec));
  }
}

runtime::Status AcceptLoop::Drain(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  runtime::UniqueLock lock(mu_);
  StopLocked();
  for (;;) {
    bool busy = false;
    for (auto& rec : conns_) {
      if (rec->done_) continue;
      runtime::LockGuard l2(rec->mu_);
      if (rec->detached_) continue;
      if (rec->busy_) {
        busy = true;
      } else if (rec->fd_ >= 0) {
        ::shutdown(rec->fd_, SHUT_RDWR);
      }
    }
    if (!busy) return runtime::Ok();
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return runtime::Fail(runtime::ErrDeadlineExceeded);
    }
  }
}

void AcceptLoop::Close() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    runtime::LockGuard lock(mu_);
    StopLocked();
    conns = conns_;
  }
  for (auto& rec : conns) rec->Abort();
  for (auto& rec : conns) {
    if (rec->thread_.joinable() && rec->thread_.get_id() != std::this_thread::get_id()) rec->thread_.join();
  }
  runtime::LockGuard lock(mu_);
  conns_.clear();
}

}  // namespace wexlam::httpserve
