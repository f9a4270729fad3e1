// Bounds and timings of the relay side of the development server. Every
// buffer a peer can fill is bounded by one of these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wexlam::devserver {

// Unacknowledged frames the relay keeps per agent for replay after a
// reconnect. A sender of session data waits while the window is full (a
// bridge stops reading its socket, a phone's messages stop being read), so
// a lagging or absent agent holds back its producers instead of filling
// memory. A single frame larger than the window is let into an empty one.
inline constexpr size_t kRelayWindowBytes = size_t{8} << 20;
inline constexpr size_t kRelayWindowFrames = 4096;
// How long a sender waits for room in the window before its session is
// given up (the agent stopped acknowledging, or stayed away that long).
inline constexpr std::chrono::seconds kRelayWindowWait{60};

// Acknowledgements are driven by pings: after this many bytes of session
// frames a ping goes out, and the agent's answering ack frees the window.
// A quarter of the window keeps acks flowing while data is in flight.
inline constexpr size_t kPingEveryBytes = kRelayWindowBytes / 4;
// Idle pings, and the liveness test: an agent silent for
// kSilentPingIntervals intervals is disconnected.
inline constexpr std::chrono::seconds kDefaultPingInterval{15};
inline constexpr int kSilentPingIntervals = 3;

// The relay acknowledges agent frames once this many are unacknowledged,
// and otherwise after kAckDelay, keeping the agent's own replay buffer
// (1000 frames) far from eviction.
inline constexpr uint64_t kAckEveryFrames = 32;
inline constexpr std::chrono::milliseconds kAckDelay{200};

// Messages from the agent for one session, waiting for the phone side:
// at most this many and this many bytes (one larger message is accepted
// into an empty queue). The tunnel reader waits kDeliverWait for room, then
// gives the session up, so one stalled phone cannot hold the tunnel longer.
inline constexpr size_t kSessionQueueFrames = 256;
inline constexpr size_t kSessionQueueBytes = size_t{8} << 20;
inline constexpr std::chrono::seconds kDeliverWait{2};

// Largest WebSocket message accepted from an agent (a whole JSON-RPC answer
// such as a file read) and from a phone.
inline constexpr size_t kMaxAgentMessageBytes = size_t{64} << 20;
inline constexpr size_t kMaxPhoneMessageBytes = size_t{16} << 20;

// Bridge connections read this much at once; each read is one frame.
inline constexpr size_t kBridgeReadBytes = 256 * 1024;
// Reads below this size are copied into an exactly sized frame, so a
// buffered small frame does not pin a whole read buffer.
inline constexpr size_t kBridgeSmallChunkBytes = 64 * 1024;
// After one side of a bridge connection has ended, how long the other side
// may still deliver the rest before the connection is cut.
inline constexpr std::chrono::seconds kBridgeCloseGrace{5};

}  // namespace wexlam::devserver
