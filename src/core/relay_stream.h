// Stream sessions: a relay session piped, byte for byte, to a local TCP
// port (the agent's own HTTP server for "p:" sessions, its SOCKS5 server for
// "s:" sessions).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/relay_session.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::core {

// How long the local side may keep answering after the phone side ended.
inline constexpr std::chrono::milliseconds kStreamCloseGrace{750};
// Bytes read from the local connection at once; each read becomes one
// frame. Large reads keep the per-frame cost small on bulk transfers.
inline constexpr size_t kStreamReadBufferBytes = 256 * 1024;
// Reads that filled less than this are copied out into an exactly sized
// payload, so a buffered small frame does not pin a whole read buffer.
inline constexpr size_t kStreamSmallChunkBytes = 64 * 1024;
// After the session has closed, how long the phone-to-local copy may still
// be writing queued data into a local peer before the connection is cut:
// a local peer that stopped reading cannot hold the session forever.
inline constexpr std::chrono::seconds kStreamDrainLimit{10};

// A TCP connection to a local port with the deadline and half-close
// controls the stream pipe needs. Read, WriteAll and the controls may be
// used from different threads.
class relayLocalConn {
 public:
  // Connects to host:port (every address of the name in turn). Ending ctx
  // aborts the attempt.
  static runtime::Result<std::unique_ptr<relayLocalConn>> Dial(const runtime::Context& ctx,
                                                               const std::string& host, int port);
  relayLocalConn(runtime::UniqueFd fd, runtime::UniqueFd wake);

  // Up to `size` bytes; 0 at end of stream.
  // Fails after the read deadline or Abort.
  runtime::Result<size_t> Read(char* buf, size_t size);
  runtime::Status WriteAll(std::string_view data);
  // Half-close: the peer sees end of stream, reading goes on.
  void CloseWrite();
  // Reads fail once `deadline` has passed (also a read already waiting).
  void SetReadDeadline(runtime::Clock::time_point deadline);
  // Both directions stop at once.
  void Abort();

 private:
  void wakeReader();

  runtime::UniqueFd fd_;
  runtime::UniqueFd wake_;  // eventfd that wakes a waiting Read
  std::atomic<runtime::Clock::rep> readDeadline_{0};  // 0: none
};

// Pipes `session` and `conn` both ways until both directions have ended:
// phone-to-local ends with a half-close of conn and gives the local side
// kStreamCloseGrace to finish its answer; local-to-phone ends by closing
// the session. Ending ctx stops both at once.
void relayStreamSession(const runtime::Context& ctx, relaySessionConnection& session, relayLocalConn& conn);

// A "p:" or "s:" session: dial host:port and pipe. A failed dial is logged
// with `dialFailureMessage`; the caller then closes the session.
void handleStreamSession(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                         relaySessionConnection& session, const std::string& host, int port,
                         std::string_view dialFailureMessage);

}  // namespace wexlam::core
