#include "services/harness/stream_pump.h"

#include <array>

namespace wexlam::harness {

StreamPump::StreamPump(runtime::UniqueFd fd, Sink sink)
    : reader_(std::move(fd)), sink_(std::move(sink)), task_([this] { Run(); }) {}

StreamPump::~StreamPump() {
  Finish();
  task_.join();
}

void StreamPump::Finish() {
  if (!done_.WaitFor(kDrainGrace)) reader_.Interrupt();
  done_.Wait();
}

void StreamPump::Run() {
  std::array<char, 4096> buf{};
  while (true) {
    auto n = reader_.Read(buf);
    if (!n || *n == 0) break;
    if (sink_) sink_(std::string_view(buf.data(), *n));
  }
  done_.Fire();
}

}  // namespace wexlam::harness
