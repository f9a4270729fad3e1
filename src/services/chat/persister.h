// Writes the chat session file, coalescing bursts of changes.
//
// Streaming an answer changes the chat once per chunk; rewriting the whole
// file (an fsync'd atomic replacement) each time makes a long answer cost
// quadratic time and disk traffic. Changes are therefore counted as versions:
// MarkDirty only bumps the version and wakes one writer task, which waits a
// short delay for more changes and then writes the newest state once. Flush
// writes at once and returns when the file holds a state at least as new as
// every change made before the call; callers use it where the file must be
// current before the phone hears about it (a prompt's start and end).
//
// Writes never interleave (one write lock) and each takes its snapshot while
// holding that lock, so a later write always carries a newer or equal state
// and an older snapshot never replaces a newer one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "internal/runtime/context.h"
#include "internal/runtime/log.h"
#include "services/chat/persisted_state.h"
#include "internal/runtime/mutex.h"

namespace wexlam::chat {

// How long the writer task waits after a change for further changes.
inline constexpr std::chrono::milliseconds kChatPersistDelay{200};

enum class PersistMode {
  // Coalesce changes as described above.
  kCoalesced,
  // Write on every change, synchronously (the simple scheme; kept to
  // measure against).
  kEveryChange,
};

class ChatPersister {
 public:
  using SnapshotFunc = std::function<PersistedChatSessionState()>;

  struct Stats {
    uint64_t writes = 0;  // completed file writes
    uint64_t bytes = 0;   // bytes of those writes
  };

  // A blank `path` switches persistence off: nothing is written and no task
  // is started.
  ChatPersister(runtime::LoggerPtr logger, std::string path, SnapshotFunc snapshot,
                PersistMode mode = PersistMode::kCoalesced, runtime::Clock::duration delay = kChatPersistDelay);
  // Writes what is still pending, then stops the writer task.
  ~ChatPersister();

  ChatPersister(const ChatPersister&) = delete;
  ChatPersister& operator=(const ChatPersister&) = delete;

  // The state has changed; it will be written soon.
  void MarkDirty();

  // Writes the newest state now unless the file already holds it. A failure
  // is logged ("Failed to persist chat session") and retried by the next
  // write.
  void Flush();

  // Writes the newest state now, also when nothing has changed (the working
  // directory in the file may have).
  void WriteNow();

  const std::string& Path() const { return path_; }
  Stats GetStats() const;

 private:
  void run(std::stop_token stop);
  void writeLocked(bool force) REQUIRES(writeMu_);

  const runtime::LoggerPtr logger_;
  const std::string path_;
  const SnapshotFunc snapshot_;
  PersistMode mode_;  // set once, in the constructor
  const runtime::Clock::duration delay_;

  mutable runtime::Mutex mu_;
  std::condition_variable_any wake_;
  uint64_t version_ GUARDED_BY(mu_) = 0;  // bumped by every change

  mutable runtime::Mutex writeMu_;  // serialises writes; held across the file write
  uint64_t writtenVersion_ GUARDED_BY(writeMu_) = 0;
  Stats stats_ GUARDED_BY(writeMu_);

  std::jthread writer_;  // last member: stopped and joined before the rest goes
};

}  // namespace wexlam::chat
