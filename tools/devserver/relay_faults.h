// Fault injection for the relay tunnel, set from the command line, so that
// an agent's resumption and duplicate handling can be exercised for real.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wexlam::devserver {

struct RelayFaults {
  // Shut the tunnel down right after it has carried this many frames from
  // the relay (handshake and replays included); 0: never.
  uint64_t dropAfterFrames = 0;
  // How many tunnels are dropped that way in the server's life; 0: every one.
  uint64_t dropLimit = 1;
  // Every Nth numbered frame is written twice; 0: never.
  uint64_t duplicateEvery = 0;
  // After every Nth numbered frame, the frames sent just before it are
  // written again with their old numbers; 0: never.
  uint64_t replayEvery = 0;
  // When set, every upgrade of /relay/agent is answered 426 with this text.
  std::optional<std::string> upgradeRequiredBody;
};

// How many earlier frames a replay fault sends again.
inline constexpr size_t kFaultReplayDepth = 4;

}  // namespace wexlam::devserver
