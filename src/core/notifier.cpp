#include "core/notifier.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "internal/jsonrpc/message.h"
#include "internal/jsonrpc/protojson.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/thread.h"

namespace wexlam::core {

// One attached connection and its writer task. Fields other than `conn`,
// `sessionID`, `thread` and `finished` are guarded by the notifier's mu_.
struct SessionNotifier::Writer {
  Writer(std::shared_ptr<SessionConnection> c, std::string id)
      : conn(std::move(c)), sessionID(std::move(id)) {}

  const std::shared_ptr<SessionConnection> conn;
  const std::string sessionID;
  std::condition_variable_any wake;
  std::deque<std::shared_ptr<const std::string>> live;
  size_t liveBytes = 0;
  bool stopping = false;
  bool lagging = false;
  bool writing = false;  // a write to conn is in progress
  std::thread thread;
  // Set by the task as its last step, so that a finished task can be joined
  // without waiting.
  std::atomic<bool> finished{false};
};

SessionNotifier::SessionNotifier(runtime::LoggerPtr logger) : SessionNotifier(std::move(logger), Options{}) {}

SessionNotifier::SessionNotifier(runtime::LoggerPtr logger, Options options)
    : logger_(logger ? std::move(logger) : runtime::DefaultLogger()), options_(options) {}

SessionNotifier::~SessionNotifier() {
  std::vector<std::shared_ptr<Writer>> writers;
  {
    runtime::LockGuard lock(mu_);
    for (auto& [_, w] : connections_) writers.push_back(w);
    for (auto& w : writers) DetachLocked(w.get());
    for (auto& w : retired_) writers.push_back(w);
    retired_.clear();
  }
  JoinAll(writers);
}

runtime::Status SessionNotifier::Notify(const runtime::Context&, std::string_view method,
                                        const google::protobuf::Message& message) {
  auto params = jsonrpc::MarshalMessage(&message);
  if (!params) return runtime::Fail(jsonrpc::ToRuntimeError(params.error()));
  auto text = std::make_shared<const std::string>(jsonrpc::SerializeNotification(method, *params));

  std::vector<std::shared_ptr<Writer>> behind;
  {
    runtime::UniqueLock lock(mu_);
    if (queued_.size() >= kMaxQueuedNotifications && FrontNeededLocked()) {
      queueRoom_.wait_for(lock, options_.notifyWait,
                          [&]() REQUIRES(mu_) { return queued_.size() < kMaxQueuedNotifications || !FrontNeededLocked(); });
      if (queued_.size() >= kMaxQueuedNotifications) {
        const int64_t front = queued_.front().sequence;
        for (auto& [_, w] : connections_) {
          if (delivered_[w->sessionID] < front) behind.push_back(w);
        }
        for (auto& w : behind) {
          DetachLocked(w.get());
          retired_.push_back(w);  // joined by the session's own Detach
        }
      }
    }
    ++nextSequence_;
    queued_.push_back({nextSequence_, std::move(text)});
    while (queued_.size() > kMaxQueuedNotifications) queued_.pop_front();
    for (auto& [_, w] : connections_) w->wake.notify_one();
  }
  for (auto& w : behind) {
    logger_->Warn("session fell behind the notifications; closing it", {{"session_id", w->sessionID}});
    w->conn->Close();
  }
  return runtime::Ok();
}

bool SessionNotifier::FrontNeededLocked() const {
  if (queued_.empty()) return false;
  const int64_t front = queued_.front().sequence;
  for (const auto& [_, w] : connections_) {
    auto it = delivered_.find(w->sessionID);
    if (it == delivered_.end() || it->second < front) return true;
  }
  return false;
}

runtime::Status SessionNotifier::SendJSON(std::string_view json) {
  if (runtime::TrimSpace(json).empty()) return runtime::Ok();
  auto frame = std::make_shared<const std::string>(json);
  const size_t bytes = frame->size();

  std::vector<std::string> nowLagging;
  {
    runtime::UniqueLock lock(mu_);
    // Connections with room first, so that no one waits for a slow peer.
    std::vector<std::shared_ptr<Writer>> full;
    for (auto& [_, w] : connections_) {
      if (LiveFitsLocked(*w, bytes)) {
        PushLiveLocked(*w, frame);
      } else if (!w->lagging) {
        full.push_back(w);
      }  // lagging and full: dropped without waiting
    }

    const auto deadline = runtime::Clock::now() + options_.liveSendWait;
    auto placeOrDrop = [&]() REQUIRES(mu_) {
      std::erase_if(full, [&](const std::shared_ptr<Writer>& w) REQUIRES(mu_) {
        if (w->stopping) return true;
        if (!LiveFitsLocked(*w, bytes)) return false;
        PushLiveLocked(*w, frame);
        return true;
      });
    };
    while (!full.empty()) {
      const bool timedOut = liveRoom_.wait_until(lock, deadline) == std::cv_status::timeout;
      placeOrDrop();
      if (timedOut) break;
    }
    for (auto& w : full) {
      if (w->lagging) continue;
      w->lagging = true;
      nowLagging.push_back(w->sessionID);
    }
  }
  for (const auto& id : nowLagging) {
    logger_->Warn("dropping live messages for a slow session", {{"session_id", id}});
  }
  return runtime::Ok();
}

void SessionNotifier::Attach(const std::shared_ptr<SessionConnection>& conn) {
  if (!conn) return;
  std::string sessionID = conn->SessionID();
  std::vector<std::shared_ptr<Writer>> reaped;
  bool refused = false;
  {
    runtime::LockGuard lock(mu_);
    reaped = TakeRetiredLocked(nullptr);
    if (!connections_.contains(conn.get())) {
      if (!delivered_.contains(sessionID)) {
        // A new session ID receives everything still queued.
        delivered_[sessionID] = queued_.empty() ? 0 : queued_.front().sequence - 1;
      }
      auto w = std::make_shared<Writer>(conn, sessionID);
      // The task blocks on mu_ until this locked step is over.
      auto thread = runtime::StartThread([this, raw = w.get()] { RunWriter(raw); });
      if (thread) {
        w->thread = std::move(*thread);
        connections_.emplace(conn.get(), std::move(w));
      } else {
        logger_->Error("failed to start session writer",
                       {{"session_id", sessionID}, {"error", thread.error().Message()}});
        refused = true;
      }
    }
  }
  // A connection nothing writes to would never hear of anything again: it
  // is closed, and the phone's reconnect resumes the session from what it
  // last received.
  if (refused) conn->Close();
  JoinAll(reaped);
}

void SessionNotifier::Detach(const std::shared_ptr<SessionConnection>& conn) {
  if (!conn) return;
  std::vector<std::shared_ptr<Writer>> writers;
  {
    runtime::LockGuard lock(mu_);
    if (auto it = connections_.find(conn.get()); it != connections_.end()) {
      auto w = it->second;
      DetachLocked(w.get());
      if (w->writing) {
        // A write to a slow peer can take up to the connection's write
        // timeout: the task ends once it returns and is joined later.
        retired_.push_back(std::move(w));
      } else {
        writers.push_back(std::move(w));
      }
    }
    for (auto& w : TakeRetiredLocked(conn.get())) writers.push_back(std::move(w));
  }
  JoinAll(writers);
}

void SessionNotifier::RunWriter(Writer* w) {
  runtime::UniqueLock lock(mu_);
  for (;;) {
    int64_t sequence = 0;
    std::shared_ptr<const std::string> message = NextMessageLocked(lock, w, &sequence);
    if (!message) {
      lock.unlock();
      break;
    }
    w->writing = true;
    lock.unlock();
    runtime::Status written = w->conn->WriteJSON(*message);
    if (!written) {
      if (sequence != 0) {
        logger_->Debug("failed to deliver queued notification",
                       {{"sequence", sequence}, {"error", written.error().Message()}});
      } else {
        logger_->Debug("failed to deliver live message", {{"error", written.error().Message()}});
      }
      DetachFromWriter(w);
      break;
    }
    lock.lock();
    w->writing = false;
    if (sequence != 0) RecordDeliveryLocked(w, sequence);
    if (w->stopping) WakeSessionLocked(w->sessionID);
  }
  w->finished.store(true);
}

std::shared_ptr<const std::string> SessionNotifier::NextMessageLocked(runtime::UniqueLock<runtime::Mutex>& lock,
                                                                      Writer* w, int64_t* sequence) {
  for (;;) {
    if (w->stopping) return nullptr;
    // Numbers in the queue are consecutive, so the first undelivered one is
    // found by offset.
    const int64_t mark = delivered_[w->sessionID];
    // A detached connection of the same session may still be inside the
    // write of a numbered notification: its outcome decides where this one
    // goes on, so the numbered ones wait for it (live frames do not).
    if (!queued_.empty() && queued_.back().sequence > mark && !EarlierWriteInFlightLocked(w)) {
      const int64_t first = queued_.front().sequence;
      const size_t index = mark < first ? 0 : static_cast<size_t>(mark + 1 - first);
      *sequence = queued_[index].sequence;
      return queued_[index].text;
    }
    if (!w->live.empty()) {
      auto frame = std::move(w->live.front());
      w->live.pop_front();
      w->liveBytes -= frame->size();
      if (w->live.empty()) w->lagging = false;
      liveRoom_.notify_all();
      *sequence = 0;
      return frame;
    }
    w->wake.wait(lock);
  }
}

void SessionNotifier::RecordDeliveryLocked(Writer* w, int64_t sequence) {
  // Also when the connection was detached during the write: the peer got
  // it, and a connection that resumes this session must not get it again.
  int64_t& mark = delivered_[w->sessionID];
  if (mark < sequence) mark = sequence;
  PruneLocked();
  queueRoom_.notify_all();
}

void SessionNotifier::PruneLocked() {
  if (queued_.empty() || delivered_.empty()) return;
  int64_t lowest = delivered_.begin()->second;
  for (const auto& [_, mark] : delivered_) lowest = std::min(lowest, mark);
  while (!queued_.empty() && queued_.front().sequence <= lowest) queued_.pop_front();
}

bool SessionNotifier::LiveFitsLocked(const Writer& w, size_t bytes) const {
  if (w.live.empty()) return true;
  return w.live.size() < options_.liveBacklogFrames && w.liveBytes + bytes <= options_.liveBacklogBytes;
}

void SessionNotifier::PushLiveLocked(Writer& w, std::shared_ptr<const std::string> frame) {
  w.liveBytes += frame->size();
  w.live.push_back(std::move(frame));
  w.wake.notify_one();
}

void SessionNotifier::DetachLocked(Writer* w) {
  if (w->stopping) return;
  w->stopping = true;
  connections_.erase(w->conn.get());
  w->live.clear();
  w->liveBytes = 0;
  w->wake.notify_all();
  liveRoom_.notify_all();
  queueRoom_.notify_all();
  PruneLocked();
}

bool SessionNotifier::EarlierWriteInFlightLocked(const Writer* w) const {
  return std::any_of(retired_.begin(), retired_.end(), [&](const std::shared_ptr<Writer>& r) REQUIRES(mu_) {
    return r.get() != w && r->writing && r->sessionID == w->sessionID;
  });
}

void SessionNotifier::WakeSessionLocked(const std::string& sessionID) {
  for (auto& [_, other] : connections_) {
    if (other->sessionID == sessionID) other->wake.notify_one();
  }
}

void SessionNotifier::DetachFromWriter(Writer* w) {
  runtime::LockGuard lock(mu_);
  w->writing = false;
  WakeSessionLocked(w->sessionID);
  auto it = connections_.find(w->conn.get());
  // Absent or another writer: a concurrent Detach already owns this one.
  if (it == connections_.end() || it->second.get() != w) return;
  retired_.push_back(it->second);
  DetachLocked(w);
}

std::vector<std::shared_ptr<SessionNotifier::Writer>> SessionNotifier::TakeRetiredLocked(
    const SessionConnection* conn) {
  std::vector<std::shared_ptr<Writer>> taken;
  std::erase_if(retired_, [&](std::shared_ptr<Writer>& w) {
    // An unfinished task of this connection is joined here unless it is
    // still inside a write (see Detach).
    if (!w->finished.load() && (w->conn.get() != conn || w->writing)) return false;
    taken.push_back(std::move(w));
    return true;
  });
  return taken;
}

void SessionNotifier::JoinAll(std::vector<std::shared_ptr<Writer>>& writers) {
  for (auto& w : writers) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // Detach called from inside this connection's own write: the task ends
      // right after; it is joined later.
      runtime::LockGuard lock(mu_);
      retired_.push_back(w);
      continue;
    }
    w->thread.join();
  }
  writers.clear();
}

}  // namespace wexlam::core
