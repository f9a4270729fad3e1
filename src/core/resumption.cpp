/*
 * Holds both sides of tunnel resumption under one mutex: the resume token and the highest sequence
 * received, and for sending, a numbered buffer of session frames kept until the peer acknowledges
 * them. A sender reserves room (waiting on room_), then PrepareFrameForSending numbers and buffers
 * the frame and consumes the reservation; ReleaseRoom returns room for a frame never prepared.
 * After a reconnect, GetBufferedFrames replays what follows the peer's acknowledged sequence.
 * ClearBufferBefore drops acknowledged frames, and every release wakes waiting reservers.
 */
#include "core/resumption.h"

#include <algorithm>
#include <limits>

#include "utils/tunnel/protocol.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

bool IsSessionFrameType(std::string_view type) {
  return type == tunnel::kTypeSessionOpen || type == tunnel::kTypeSessionData ||
         type == tunnel::kTypeSessionClose;
}

std::pair<std::string, uint64_t> ResumptionManager::GetResumeState() const {
  runtime::SharedLock lock(mu_);
  return {resumeToken_, lastReceivedSeq_};
}

void ResumptionManager::SetResumeToken(std::string token) {
  runtime::UniqueLock lock(mu_);
  resumeToken_ = std::move(token);
}

void ResumptionManager::SetLastSentSeq(uint64_t seq) {
  runtime::UniqueLock lock(mu_);
  // Only raises the value, so an older number arriving late is ignored.
  if (seq > lastSentSeq_) lastSentSeq_ = seq;
}

bool ResumptionManager::ShouldProcess(uint64_t seq) {
  runtime::UniqueLock lock(mu_);
  // Drops replayed duplicates: with 5 received, 5 is refused while 7 is accepted and becomes the
  // new mark, with no check for the skipped 6.
  if (seq <= lastReceivedSeq_) return false;
  lastReceivedSeq_ = seq;
  return true;
}

uint64_t ResumptionManager::LastReceivedSeq() const {
  runtime::SharedLock lock(mu_);
  return lastReceivedSeq_;
}

uint64_t ResumptionManager::LastSentSeq() const {
  runtime::SharedLock lock(mu_);
  return lastSentSeq_;
}

bool ResumptionManager::HasRoomLocked(size_t bytes) const {
  const size_t frames = sendBuffer_.size() + reservedFrames_;
  const size_t held = bufferedBytes_ + reservedBytes_;
  // Room is counted with reservations included; an empty buffer takes any size, so a frame above
  // the byte limit cannot wait forever.
  if (frames == 0) return true;  // a single frame always fits an empty buffer
  return frames < maxBufferSize_ && held + bytes <= maxBufferBytes_;
}

ResumptionManager::ReserveResult ResumptionManager::ReserveRoom(size_t bytes, runtime::Clock::time_point deadline,
                                                                const runtime::Context& ctx) {
  runtime::UniqueLock lock(mu_);
  std::stop_token tok = ctx.StopToken();
  // Waits for room until the deadline or until ctx stops; a false result is then told apart by
  // whether ctx has ended.
  if (!room_.wait_until(lock, tok, deadline, [&]() REQUIRES(mu_) { return HasRoomLocked(bytes); })) {
    return ctx.Done() ? ReserveResult::kCanceled : ReserveResult::kTimeout;
  }
  ++reservedFrames_;
  reservedBytes_ += bytes;
  return ReserveResult::kOk;
}

void ResumptionManager::ReleaseRoom(size_t bytes) {
  {
    runtime::UniqueLock lock(mu_);
    if (reservedFrames_ > 0) --reservedFrames_;
    reservedBytes_ -= std::min(reservedBytes_, bytes);
  }
  room_.notify_all();
}

SharedFrame ResumptionManager::PrepareFrameForSending(tunnel::Frame frame, bool reserved) {
  if (!IsSessionFrameType(frame.Type)) return std::make_shared<const tunnel::Frame>(std::move(frame));
  const size_t bytes = frame.BinaryPayload.size();
  runtime::UniqueLock lock(mu_);
  if (reserved) {
    if (reservedFrames_ > 0) --reservedFrames_;
    reservedBytes_ -= std::min(reservedBytes_, bytes);
  }
  // When sequence numbers are exhausted, the frame is neither numbered nor buffered; waiters are
  // still woken because a reservation may have been freed.
  if (lastSentSeq_ == std::numeric_limits<uint64_t>::max()) {
    lock.unlock();
    room_.notify_all();
    return nullptr;
  }
  frame.Sequence = ++lastSentSeq_;
  auto shared = std::make_shared<const tunnel::Frame>(std::move(frame));
  sendBuffer_.push_back(shared);
  bufferedBytes_ += bytes;
  return shared;
}

std::vector<SharedFrame> ResumptionManager::GetBufferedFrames(uint64_t afterSeq, size_t max) const {
  runtime::SharedLock lock(mu_);
  std::vector<SharedFrame> out;
  auto it = std::upper_bound(sendBuffer_.begin(), sendBuffer_.end(), afterSeq,
                             [](uint64_t seq, const SharedFrame& f) { return seq < f->Sequence; });
  for (; it != sendBuffer_.end() && out.size() < max; ++it) out.push_back(*it);
  return out;
}

void ResumptionManager::PopFrontLocked() {
  // Needs mu_ held and a non-empty buffer.
  bufferedBytes_ -= sendBuffer_.front()->BinaryPayload.size();
  sendBuffer_.pop_front();
}

void ResumptionManager::ClearBufferBefore(uint64_t seq) {
  {
    runtime::UniqueLock lock(mu_);
    // The buffer is in ascending order (numbers are handed out under the
    // same lock as the append), so acknowledged frames are a prefix.
    while (!sendBuffer_.empty() && sendBuffer_.front()->Sequence <= seq) PopFrontLocked();
  }
  room_.notify_all();
}

void ResumptionManager::ClearBuffer() {
  {
    runtime::UniqueLock lock(mu_);
    // Reservations and lastSentSeq_ are kept, so numbering continues after the buffer is emptied.
    sendBuffer_.clear();
    bufferedBytes_ = 0;
  }
  room_.notify_all();
}

size_t ResumptionManager::BufferedCount() const {
  runtime::SharedLock lock(mu_);
  return sendBuffer_.size();
}

size_t ResumptionManager::BufferedBytes() const {
  runtime::SharedLock lock(mu_);
  return bufferedBytes_;
}

}  // namespace wexlam::core
