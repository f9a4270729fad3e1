// Stream sessions: a relay session piped, byte for byte, to a local TCP
// port (the agent's own HTTP server for "p:" sessions, its SOCKS5 server for
// "s:" sessions).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/relay_session.h"
#include "internal/ioutils/stream_conn.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"

namespace wexlam::core {

// How long the local side may keep answering after the phone side ended.
inline constexpr std::chrono::milliseconds kStreamCloseGrace{750};
// Bytes read from the local connection at once; each read becomes one
// frame, so this is the largest stream frame. Relays are peers we do not
// control: stream frames stay at 32 KiB.
inline constexpr size_t kStreamFrameBytes = 32 * 1024;
// Reads that filled less than this are copied out into an exactly sized
// payload, so a buffered small frame does not pin a whole read buffer.
inline constexpr size_t kStreamSmallChunkBytes = 8 * 1024;
// After the session has closed, how long the phone-to-local copy may still
// be writing queued data into a local peer before the connection is cut:
// a local peer that stopped reading cannot hold the session forever.
inline constexpr std::chrono::seconds kStreamDrainLimit{10};

// Connects to host:port (every address of the name in turn). Ending ctx
// aborts the attempt.
runtime::Result<std::unique_ptr<ioutils::StreamConn>> relayDialLocal(const runtime::Context& ctx,
                                                                     const std::string& host, int port);

// Pipes `session` and `conn` both ways until both directions have ended:
// phone-to-local ends with a half-close of conn and gives the local side
// kStreamCloseGrace to finish its answer; local-to-phone ends by closing
// the session. Ending ctx stops both at once. Fails when the system refuses
// a thread for either direction; both directions have then stopped.
runtime::Status relayStreamSession(const runtime::Context& ctx, relaySessionConnection& session,
                                   ioutils::StreamConn& conn);

// A "p:" or "s:" session: dial host:port and pipe. A failed dial is logged
// with `dialFailureMessage`; the caller then closes the session.
void handleStreamSession(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                         relaySessionConnection& session, const std::string& host, int port,
                         std::string_view dialFailureMessage);

}  // namespace wexlam::core
