/*
 * Writes the chat snapshot to disk, either right after each change or gathered by a background
 * thread. MarkDirty bumps version_ under mu_; in coalesced mode it wakes run, which waits for a
 * new version, waits delay_ more to gather further changes, then calls Flush. Flush skips the
 * write when that version is already written, while WriteNow always writes. Both take writeMu_,
 * which is held around every access to writtenVersion_ and stats_.
 */
#include "services/chat/persister.h"

#include "internal/runtime/quote.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/thread.h"

namespace wexlam::chat {

ChatPersister::ChatPersister(runtime::LoggerPtr logger, std::string path, SnapshotFunc snapshot, PersistMode mode,
                             runtime::Clock::duration delay)
    : logger_(std::move(logger)),
      path_(runtime::TrimSpace(path)),
      snapshot_(std::move(snapshot)),
      mode_(mode),
      delay_(delay) {
  // No path means nothing is ever written and no thread starts; kEveryChange writes from the
  // caller and needs no thread either.
  if (!path_.empty() && mode_ == PersistMode::kCoalesced) {
    auto writer = runtime::StartThread<std::jthread>([this](std::stop_token stop) { run(stop); });
    if (writer) {
      writer_ = std::move(*writer);
    } else {
      // No writer task: every change is written at once instead, so none
      // is lost.
      mode_ = PersistMode::kEveryChange;
      logger_->Error("Chat persistence writes every change: no writer task",
                     {{"path", path_}, {"error", writer.error().Message()}});
    }
  }
}

ChatPersister::~ChatPersister() {
  if (writer_.joinable()) {
    // Joining the writer first makes the final Flush the last write, and that Flush writes any
    // change the thread had not yet written.
    writer_.request_stop();
    writer_.join();
  }
  Flush();
}

void ChatPersister::MarkDirty() {
  if (path_.empty()) return;
  {
    runtime::LockGuard lock(mu_);
    ++version_;
  }
  if (mode_ == PersistMode::kEveryChange) {
    WriteNow();
    return;
  }
  wake_.notify_one();
}

void ChatPersister::Flush() {
  if (path_.empty()) return;
  runtime::LockGuard writeLock(writeMu_);
  writeLocked(false);
}

void ChatPersister::WriteNow() {
  if (path_.empty()) return;
  runtime::LockGuard writeLock(writeMu_);
  writeLocked(true);
}

void ChatPersister::writeLocked(bool force) {
  uint64_t version = 0;
  {
    runtime::LockGuard lock(mu_);
    version = version_;
  }
  // Example: after a write at version 3, two MarkDirty calls make version 5; Flush writes and
  // records 5, and a second Flush with no new change returns here.
  if (version == writtenVersion_ && !force) return;
  // The snapshot is taken after reading the version, so it holds at least
  // every change counted in `version`.
  std::string text = MarshalChatSessionSnapshot(snapshot_());
  if (auto st = WriteChatSessionText(path_, text); !st) {
    logger_->Warn("Failed to persist chat session", {{"path", path_}, {"error", st.error().Message()}});
    // writtenVersion_ is not advanced on failure, so the next Flush or WriteNow tries the same
    // changes again.
    return;
  }
  writtenVersion_ = version;
  ++stats_.writes;
  stats_.bytes += text.size();
}

ChatPersister::Stats ChatPersister::GetStats() const {
  runtime::LockGuard lock(writeMu_);
  return stats_;
}

void ChatPersister::run(std::stop_token stop) {
  uint64_t seen = 0;
  for (;;) {
    {
      runtime::UniqueLock lock(mu_);
      // wait returns false only when a stop is requested before the version moves past seen.
      if (!wake_.wait(lock, stop, [&]() REQUIRES(mu_) { return version_ != seen; })) return;
      // Gather the burst: further changes within the delay join this write.
      wake_.wait_for(lock, stop, delay_, [] { return false; });
      seen = version_;
    }
    Flush();
    // On a stop, the destructor's Flush writes whatever this pass missed.
    if (stop.stop_requested()) return;
  }
}

}  // namespace wexlam::chat
