// One phone session as the relay holds it: its id and kind, and the
// messages the agent sent for it that the phone side has not taken yet.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/context.h"
#include "tools/devserver/relay_ids.h"
#include "internal/runtime/mutex.h"

namespace wexlam::devserver {

// One message from the agent, still inside the WebSocket message that
// carried it (the frame header is skipped, not copied away).
struct InboundChunk {
  int messageType = 0;  // 1 text, 2 binary
  std::string bytes;    // the whole received frame
  size_t offset = 0;    // where the payload starts in `bytes`
  size_t size = 0;

  std::string_view Payload() const { return std::string_view(bytes).substr(offset, size); }
};

class RelaySession {
 public:
  struct Limits {
    size_t frames;
    size_t bytes;
  };
  RelaySession(std::string id, SessionKind kind, Limits limits);

  const std::string& ID() const { return id_; }
  SessionKind Kind() const { return kind_; }

  enum class DeliverResult { kOk, kTimeout, kEnded };
  // Queues a message for the phone side, waiting up to `wait` for room.
  DeliverResult Deliver(InboundChunk chunk, runtime::Clock::duration wait);

  // The next message; nullopt once the session has ended and every queued
  // message was taken, or when ctx ends. Queued data always comes before
  // the end.
  std::optional<InboundChunk> Next(const runtime::Context& ctx);

  // No more messages will come (the agent closed the session, or the relay
  // gave it up); queued ones stay readable.
  void End();
  // Ends at once and drops what is queued.
  void Abort();
  bool Ended() const;
  // True when the session ended within d.
  bool WaitEnded(runtime::Clock::duration d) const;

 private:
  const std::string id_;
  const SessionKind kind_;
  const Limits limits_;

  mutable runtime::Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::deque<InboundChunk> queue_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace wexlam::devserver
