// What lets the tunnel lose its connection without losing session traffic:
// the relay's resume token, the highest relay sequence number processed
// (duplicate suppression), and the agent's own numbering of session frames
// with a bounded buffer of frames the relay has not acknowledged yet.
//
// One per agent process: it outlives every tunnel connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/tunnel/frame.h"

namespace wexlam::core {

// A frame as it was handed to the tunnel. Buffered frames are shared with
// the writer instead of copied; nobody changes a frame once it is numbered.
using SharedFrame = std::shared_ptr<const tunnel::Frame>;

// Capacity of the replay buffer in frames; the oldest frame is evicted
// beyond it, so a long outage costs bounded memory.
inline constexpr size_t kMaxResumptionBufferFrames = 1000;

class ResumptionManager {
 public:
  explicit ResumptionManager(size_t maxBufferSize = kMaxResumptionBufferFrames)
      : maxBufferSize_(maxBufferSize) {}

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

  // Session frames ("session_open", "session_data", "session_close") get
  // the next running number and are kept for replay; other frames keep the
  // sequence their sender set and are not kept. Returns the frame to send.
  SharedFrame PrepareFrameForSending(tunnel::Frame frame);

  // The buffered frames numbered above `afterSeq`, oldest first.
  std::vector<SharedFrame> GetBufferedFrames(uint64_t afterSeq) const;
  // Drops the buffered frames numbered `seq` and below (acknowledged).
  void ClearBufferBefore(uint64_t seq);
  size_t BufferedCount() const;

 private:
  const size_t maxBufferSize_;
  mutable std::shared_mutex mu_;
  std::string resumeToken_;       // guarded by mu_
  uint64_t lastReceivedSeq_ = 0;  // guarded by mu_
  uint64_t lastSentSeq_ = 0;      // guarded by mu_
  std::deque<SharedFrame> sendBuffer_;  // guarded by mu_; ascending sequence
};

// Whether frames of this type are numbered and buffered by the agent.
bool IsSessionFrameType(std::string_view type);

}  // namespace wexlam::core
