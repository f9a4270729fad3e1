#include "core/resumption.h"

#include <mutex>

#include "utils/tunnel/protocol.h"

namespace wexlam::core {

bool IsSessionFrameType(std::string_view type) {
  return type == tunnel::kTypeSessionOpen || type == tunnel::kTypeSessionData ||
         type == tunnel::kTypeSessionClose;
}

std::pair<std::string, uint64_t> ResumptionManager::GetResumeState() const {
  std::shared_lock lock(mu_);
  return {resumeToken_, lastReceivedSeq_};
}

void ResumptionManager::SetResumeToken(std::string token) {
  std::unique_lock lock(mu_);
  resumeToken_ = std::move(token);
}

void ResumptionManager::SetLastSentSeq(uint64_t seq) {
  std::unique_lock lock(mu_);
  if (seq > lastSentSeq_) lastSentSeq_ = seq;
}

bool ResumptionManager::ShouldProcess(uint64_t seq) {
  std::unique_lock lock(mu_);
  if (seq <= lastReceivedSeq_) return false;
  lastReceivedSeq_ = seq;
  return true;
}

uint64_t ResumptionManager::LastReceivedSeq() const {
  std::shared_lock lock(mu_);
  return lastReceivedSeq_;
}

uint64_t ResumptionManager::LastSentSeq() const {
  std::shared_lock lock(mu_);
  return lastSentSeq_;
}

SharedFrame ResumptionManager::PrepareFrameForSending(tunnel::Frame frame) {
  if (!IsSessionFrameType(frame.Type)) return std::make_shared<const tunnel::Frame>(std::move(frame));
  std::unique_lock lock(mu_);
  frame.Sequence = ++lastSentSeq_;
  auto shared = std::make_shared<const tunnel::Frame>(std::move(frame));
  sendBuffer_.push_back(shared);
  while (sendBuffer_.size() > maxBufferSize_) sendBuffer_.pop_front();
  return shared;
}

std::vector<SharedFrame> ResumptionManager::GetBufferedFrames(uint64_t afterSeq) const {
  std::shared_lock lock(mu_);
  std::vector<SharedFrame> out;
  for (const auto& f : sendBuffer_) {
    if (f->Sequence > afterSeq) out.push_back(f);
  }
  return out;
}

void ResumptionManager::ClearBufferBefore(uint64_t seq) {
  std::unique_lock lock(mu_);
  // The buffer is in ascending order (numbers are handed out under the same
  // lock as the append), so acknowledged frames are a prefix.
  while (!sendBuffer_.empty() && sendBuffer_.front()->Sequence <= seq) sendBuffer_.pop_front();
}

size_t ResumptionManager::BufferedCount() const {
  std::shared_lock lock(mu_);
  return sendBuffer_.size();
}

}  // namespace wexlam::core
