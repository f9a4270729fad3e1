// Reads one output stream of a child process on a task of its own and hands
// every piece to a sink, so that the child never blocks on a full pipe.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/process/streams.h"
#include "internal/runtime/error.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::harness {

// A pump sink that keeps the first `max` bytes of the stream in `out` and
// reads and drops the rest (a tool's standard error: only its beginning
// explains a failure). `out` must outlive the pump's Finish().
inline std::function<void(std::string_view)> KeepBeginning(std::string& out, size_t max) {
  return [&out, max](std::string_view bytes) { out.append(bytes.substr(0, max - std::min(max, out.size()))); };
}

class StreamPump {
 public:
  // How long the stream is still read once its owner is done with the
  // child: a helper that left the child's process group may hold the pipe
  // open, and nobody must wait for it.
  static constexpr auto kDrainGrace = std::chrono::milliseconds(500);

  using Sink = std::function<void(std::string_view bytes)>;

  // Starts reading `fd` until end of stream; `sink` runs on the pump's task.
  // Fails when the system refuses a thread for it.
  static runtime::Result<std::unique_ptr<StreamPump>> Start(runtime::UniqueFd fd, Sink sink);
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;
  // Finish(), then joins the task.
  ~StreamPump();

  // Waits for the end of the stream for at most kDrainGrace, then stops
  // reading. Call after the child has been reaped; afterwards the sink is
  // no longer called.
  void Finish();

 private:
  StreamPump(runtime::UniqueFd fd, Sink sink);
  void Run();

  process::PipeReader reader_;
  Sink sink_;
  runtime::Signal done_;
  std::jthread task_;  // last: started after, and joined before, the members it uses
};

}  // namespace wexlam::harness
