// Pushes server-initiated messages to every attached session.
//
// Two paths:
//  - Numbered notifications (Notify): numbered from 1 and kept in a queue of
//    the newest kMaxQueuedNotifications, so that a session that attaches
//    later, or returns under the same session ID, receives in order what it
//    has not received yet. Each session ID's last received number
//    (`delivered`) is kept for the notifier's lifetime.
//  - Live frames (SendJSON): neither numbered nor kept; a session attached
//    when the frame is sent gets it, one that lags too far loses it.
//
// Each attached connection has one writer task that delivers both, in order
// of their path: numbered notifications in ascending number, live frames in
// the order they were sent. Pending numbered notifications go before pending
// live frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/live_json_sender.h"
#include "core/server.h"
#include "core/session_connection.h"
#include "internal/jsonrpc/notifier.h"
#include "internal/runtime/log.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

// The number of numbered notifications kept for sessions that have not
// received them yet; older ones are forgotten.
inline constexpr size_t kMaxQueuedNotifications = 1000;
// An attached session never misses a numbered notification. When the queue
// holds its limit and its oldest notification has not reached every
// attached session yet, Notify waits, at most this long, for the slowest
// attached session to take it: the producer (a prompt streaming its output)
// slows down instead of feeding sessions a stream with holes. A session
// still behind when the wait runs out is detached and closed, so that its
// phone reconnects and resumes; then the oldest notification is dropped.
// Sessions that are not attached (detached ones that may come back) never
// hold the producer back.
inline constexpr std::chrono::seconds kNotifyWait{15};

// Flow control of the live path, per connection.
//
// A connection's live backlog (frames waiting for its writer) holds at most
// kLiveBacklogFrames frames and kLiveBacklogBytes bytes (a single larger
// frame is accepted into an empty backlog, otherwise it could never be sent).
// When a frame does not fit, SendJSON waits up to kLiveSendWait, counted once
// per call, for the writer to make room: the producer (a shell's reader task)
// is slowed down, and through the pty the program in the shell, instead of
// output piling up in memory. Connections with room get the frame at once,
// before any waiting, so a slow connection never holds back the others.
// When the wait runs out, the frame is dropped for the connections still
// full, and those connections are marked lagging: while lagging, a frame that
// does not fit is dropped without waiting, so one stalled phone cannot slow
// the shell down by kLiveSendWait per frame. A connection stops lagging once
// its writer has emptied its backlog. Numbered notifications are never
// dropped by this rule; they wait in the shared queue.
inline constexpr size_t kLiveBacklogFrames = 256;
inline constexpr size_t kLiveBacklogBytes = size_t{1} << 20;
inline constexpr std::chrono::milliseconds kLiveSendWait{250};

class SessionNotifier final : public jsonrpc::Notifier, public SessionAttacher, public LiveJSONSender {
 public:
  // The live path's bounds; tests shrink them.
  struct Options {
    size_t liveBacklogFrames = kLiveBacklogFrames;
    size_t liveBacklogBytes = kLiveBacklogBytes;
    runtime::Clock::duration liveSendWait = kLiveSendWait;
    runtime::Clock::duration notifyWait = kNotifyWait;
  };

  explicit SessionNotifier(runtime::LoggerPtr logger);
  SessionNotifier(runtime::LoggerPtr logger, Options options);
  // Stops every writer task and waits for it; a write in progress is waited
  // for (connection writes are bounded in time by the connections).
  ~SessionNotifier() override;

  SessionNotifier(const SessionNotifier&) = delete;
  SessionNotifier& operator=(const SessionNotifier&) = delete;

  // Queues `message` as the params of the notification `method` and wakes
  // the writers. Fails, queuing nothing, when the message cannot be
  // converted to JSON. Waits for a peer only when the queue is full (see
  // kNotifyWait). The context is not used.
  runtime::Status Notify(const runtime::Context& ctx, std::string_view method,
                         const google::protobuf::Message& message) override;

  // Hands one compact JSON value to every attached connection's writer under
  // the flow-control rule above. Always succeeds; blank input is ignored.
  runtime::Status SendJSON(std::string_view json) override;

  // Starts the writer task of `conn`, which first replays the queued
  // notifications its session ID has not received. Null and already
  // attached connections are ignored.
  void Attach(const std::shared_ptr<SessionConnection>& conn) override;

  // Forgets `conn` (its session ID keeps its mark): nothing more is written
  // to it. Its writer task is joined here, unless it is inside a write to a
  // slow peer, which can last up to the connection's write timeout: then the
  // task ends when the write returns and is joined later (by Attach, Detach
  // or the destructor), so the caller does not wait for that peer. Also
  // called by the notifier itself when a write fails.
  void Detach(const std::shared_ptr<SessionConnection>& conn) override;

 private:
  struct QueuedNotification {
    int64_t sequence = 0;
    std::shared_ptr<const std::string> text;  // the whole JSON-RPC notification
  };
  struct Writer;

  void RunWriter(Writer* w);
  // The writer's next message, or nullptr when it must end. Waits for work.
  // `sequence` is set for a numbered notification, 0 for a live frame.
  std::shared_ptr<const std::string> NextMessageLocked(runtime::UniqueLock<runtime::Mutex>& lock, Writer* w,
                                                       int64_t* sequence) REQUIRES(mu_);
  void RecordDeliveryLocked(Writer* w, int64_t sequence) REQUIRES(mu_);
  void PruneLocked() REQUIRES(mu_);
  bool EarlierWriteInFlightLocked(const Writer* w) const REQUIRES(mu_);
  void WakeSessionLocked(const std::string& sessionID) REQUIRES(mu_);
  bool LiveFitsLocked(const Writer& w, size_t bytes) const REQUIRES(mu_);
  // Whether an attached session has not received the oldest queued
  // notification yet.
  bool FrontNeededLocked() const REQUIRES(mu_);
  void PushLiveLocked(Writer& w, std::shared_ptr<const std::string> frame) REQUIRES(mu_);
  // Removes `w` from the attached set (no-op when already removed).
  void DetachLocked(Writer* w) REQUIRES(mu_);
  // Called by a writer on a failed write: detaches its connection; the
  // writer's thread is joined later by Detach, Attach or the destructor.
  void DetachFromWriter(Writer* w);
  // Moves every finished writer, and the writers of `conn` that are not
  // inside a write, out of the retired list.
  std::vector<std::shared_ptr<Writer>> TakeRetiredLocked(const SessionConnection* conn) REQUIRES(mu_);
  // Joins the tasks of `writers`; the calling task's own is retired instead.
  void JoinAll(std::vector<std::shared_ptr<Writer>>& writers);

  const runtime::LoggerPtr logger_;
  const Options options_;

  runtime::Mutex mu_;
  // Signalled when a writer takes a live frame (room for waiting senders).
  std::condition_variable_any liveRoom_;
  // Signalled when a delivery is recorded or a connection detached (the
  // oldest notification may no longer be needed).
  std::condition_variable_any queueRoom_;
  std::unordered_map<const SessionConnection*, std::shared_ptr<Writer>> connections_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int64_t> delivered_ GUARDED_BY(mu_);
  std::deque<QueuedNotification> queued_ GUARDED_BY(mu_);
  int64_t nextSequence_ GUARDED_BY(mu_) = 0;
  // Writers whose connection was detached by a failed write, not joined yet.
  std::vector<std::shared_ptr<Writer>> retired_ GUARDED_BY(mu_);
};

}  // namespace wexlam::core
