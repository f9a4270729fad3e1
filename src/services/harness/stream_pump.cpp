/*
 * Runs a thread that reads a pipe into a sink until end of stream and then fires done_. Finish and
 * the destructor wait on that signal, and interrupt the reader if the stream outlives kDrainGrace.
 */
#include "services/harness/stream_pump.h"

#include <array>

#include "internal/runtime/thread.h"

namespace wexlam::harness {

StreamPump::StreamPump(runtime::UniqueFd fd, Sink sink) : reader_(std::move(fd)), sink_(std::move(sink)) {}

runtime::Result<std::unique_ptr<StreamPump>> StreamPump::Start(runtime::UniqueFd fd, Sink sink) {
  std::unique_ptr<StreamPump> pump(new StreamPump(std::move(fd), std::move(sink)));
  // The thread holds a raw pointer because the destructor joins it before the members it uses are
  // destroyed.
  auto task = runtime::StartThread<std::jthread>([raw = pump.get()] { raw->Run(); });
  if (!task) return runtime::Fail(task.error());
  pump->task_ = std::move(*task);
  return pump;
}

StreamPump::~StreamPump() {
  if (!task_.joinable()) return;  // never started: nothing to wait for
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
