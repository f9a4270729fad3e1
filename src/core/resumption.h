// What lets the tunnel lose its connection without losing session traffic:
// the relay's resume token, the highest relay sequence number processed
// (duplicate suppression), and the agent's own numbering of session frames
// with a bounded buffer of frames the relay has not acknowledged yet.
//
// One per agent process: it outlives every tunnel connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"
#include "utils/tunnel/frame.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

// A frame as it was handed to the tunnel. Buffered frames are shared with
// the writer instead of copied; nobody changes a frame once it is numbered.
using SharedFrame = std::shared_ptr<const tunnel::Frame>;

// Capacity of the replay buffer, in frames and in payload bytes. A frame
// that the relay has not acknowledged is never dropped: writers of session
// data wait for room (ReserveRoom) instead, so a long outage or a relay
// that acknowledges slowly holds the producers back, not memory. A single
// frame larger than the byte bound is let into an empty buffer.
inline constexpr size_t kMaxResumptionBufferFrames = 1000;
inline constexpr size_t kMaxResumptionBufferBytes = size_t{64} << 20;

class ResumptionManager {
 public:
  explicit ResumptionManager(size_t maxBufferSize = kMaxResumptionBufferFrames,
                             size_t maxBufferBytes = kMaxResumptionBufferBytes)
      : maxBufferSize_(maxBufferSize), maxBufferBytes_(maxBufferBytes) {}

  // The token of the relay's last handshake ("" before the first) and the
  // highest relay sequence number processed.
  std::pair<std::string, uint64_t> GetResumeState() const;
  void SetResumeToken(std::string token);
  // Raises the agent's running number to `seq`; never lowers it.
  void SetLastSentSeq(uint64_t seq);
  // True (and `seq` becomes the new mark) when `seq` is above the mark;
  // false for a duplicate, which changes nothing.
  bool ShouldProcess(uint64_t seq);
  uint64_t LastReceivedSeq() const;
  uint64_t LastSentSeq() const;

  enum class ReserveResult { kOk, kTimeout, kCanceled };
  // Waits until the buffer, counting the room other writers hold, has room
  // for one more frame with `bytes` of payload, and holds that room for the
  // caller's next PrepareFrameForSending(..., reserved = true). Gives up at
  // `deadline` or when ctx ends.
  ReserveResult ReserveRoom(size_t bytes, runtime::Clock::time_point deadline, const runtime::Context& ctx);
  // Gives back room taken by ReserveRoom that will not be used.
  void ReleaseRoom(size_t bytes);

  // Session frames ("session_open", "session_data", "session_close") get
  // the next running number and are kept for replay; other frames keep the
  // sequence their sender set and are not kept. `reserved`: the room was
  // taken with ReserveRoom. Nothing is ever evicted. Returns the frame to
  // send, or null when the running number would wrap past 2^64-1 (where it
  // would become the "unnumbered" 0).
  SharedFrame PrepareFrameForSending(tunnel::Frame frame, bool reserved = false);

  // The buffered frames numbered above `afterSeq`, oldest first (at most
  // `max` of them).
  std::vector<SharedFrame> GetBufferedFrames(uint64_t afterSeq, size_t max = SIZE_MAX) const;
  // Drops the buffered frames numbered `seq` and below (acknowledged).
  void ClearBufferBefore(uint64_t seq);
  // Drops every buffered frame: the relay no longer knows their sessions.
  void ClearBuffer();
  size_t BufferedCount() const;
  size_t BufferedBytes() const;

 private:
  bool HasRoomLocked(size_t bytes) const REQUIRES_SHARED(mu_);
  void PopFrontLocked() REQUIRES(mu_);

  const size_t maxBufferSize_;
  const size_t maxBufferBytes_;
  mutable runtime::SharedMutex mu_;
  std::condition_variable_any room_;  // signalled when frames leave the buffer
  std::string resumeToken_ GUARDED_BY(mu_);
  uint64_t lastReceivedSeq_ GUARDED_BY(mu_) = 0;
  uint64_t lastSentSeq_ GUARDED_BY(mu_) = 0;
  std::deque<SharedFrame> sendBuffer_ GUARDED_BY(mu_);  // ascending sequence
  size_t bufferedBytes_ GUARDED_BY(mu_) = 0;
  size_t reservedFrames_ GUARDED_BY(mu_) = 0;
  size_t reservedBytes_ GUARDED_BY(mu_) = 0;
};

// Whether frames of this type are numbered and buffered by the agent.
bool IsSessionFrameType(std::string_view type);

}  // namespace wexlam::core
