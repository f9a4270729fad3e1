// Streams one long answer through the prompt coordinator and reports how
// fast chunks go through and how much of the chat file is written, once
// with a file write per change and once with coalesced writes, in one run.
//
// Usage: chat_persist_bench [answer bytes] [chunk bytes] [directory] [pause µs]
// The pause between chunks stands for a tool that produces text at a pace.
// Output: one line per mode with chunks/s, file writes and bytes written
// (the writer's own count and the process's write(2) bytes from /proc).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/runtime/sync.h"
#include "services/chat/coordinator.h"

namespace {

namespace v1 = wexlam::dev::agent::v1;
using namespace wexlam;

// Streams `total` bytes in chunks of `chunk` bytes.
class StreamingHarness final : public harness::Service {
 public:
  StreamingHarness(size_t total, size_t chunk, std::chrono::microseconds pause)
      : total_(total), chunk_(chunk), pause_(pause) {}
  void Cancel(std::string_view) override {}
  runtime::Result<harness::ModelList> ListModels(const runtime::Context&) override { return harness::ModelList{}; }
  runtime::Status SendPrompt(const runtime::Context&, std::string_view, std::string_view, std::string_view,
                             const std::optional<std::string>&, const harness::ChunkCallback& onChunk) override {
    const std::string piece(chunk_, 'x');
    for (size_t sent = 0; sent < total_; sent += chunk_) {
      onChunk(std::string_view(piece).substr(0, total_ - sent));
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    return runtime::Ok();
  }
  runtime::Result<std::string> SetModel(const runtime::Context&, std::string_view id) override {
    return std::string(id);
  }
  runtime::Result<bool> Update() override { return true; }
  runtime::Result<std::string> Version() override { return std::string("bench"); }

 private:
  size_t total_, chunk_;
  std::chrono::microseconds pause_;
};

// Counts notifications and fires when FINAL arrives.
class FinalWaiter {
 public:
  runtime::Status Record(const v1::PromptNotification& n) {
    ++count;
    if (n.response_type() == v1::FINAL) final.Fire();
    return runtime::Ok();
  }
  std::atomic<uint64_t> count{0};
  runtime::Signal final;
};

// Bytes this process has handed to write(2) so far ("wchar").
uint64_t WrittenChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

void Run(const char* name, chat::PersistMode mode, size_t total, size_t chunk, std::chrono::microseconds pause,
         const std::string& dir) {
  const std::string file = dir + "/chat-" + name + ".json";
  std::filesystem::remove(file);
  auto service = std::make_shared<StreamingHarness>(total, chunk, pause);
  FinalWaiter notifier;
  chat::CoordinatorOptions opts;
  opts.Persist = mode;
  chat::PromptSessionCoordinator coord(
      std::make_shared<runtime::Logger>(),
      [&notifier](const v1::PromptNotification& n) { return notifier.Record(n); }, file, [&] { return dir; }, [](std::string) {},
      [&](v1::Harness) -> runtime::Result<std::pair<v1::Harness, harness::ServicePtr>> {
        return std::make_pair(v1::HARNESS_CLAUDE_CODE, service);
      },
      opts);
  v1::PromptRequest req;
  req.set_request_id("bench");
  req.set_prompt("write a long answer");

  const uint64_t wcharBefore = WrittenChars();
  const auto start = std::chrono::steady_clock::now();
  if (auto st = coord.SendPrompt(runtime::Background(), req); !st) {
    std::fprintf(stderr, "SendPrompt: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  notifier.final.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t wchar = WrittenChars() - wcharBefore;
  const auto stats = coord.PersistStats();
  const size_t chunks = (total + chunk - 1) / chunk;
  std::printf("%-13s chunks=%zu  time=%.3fs  chunks/s=%.0f  file_writes=%llu  file_bytes=%llu  write_syscall_bytes=%llu  final_file=%ju\n",
              name, chunks, secs, chunks / secs, static_cast<unsigned long long>(stats.writes),
              static_cast<unsigned long long>(stats.bytes), static_cast<unsigned long long>(wchar),
              static_cast<uintmax_t>(std::filesystem::file_size(file)));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200 * 1024;
  const size_t chunk = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  std::string dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string() + "/chat-bench";
  const std::chrono::microseconds pause(argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 0);
  std::filesystem::create_directories(dir);
  if (total == 0 || chunk == 0) {
    std::fprintf(stderr, "usage: chat_persist_bench [answer bytes] [chunk bytes] [directory] [pause µs]\n");
    return 2;
  }
  Run("every-change", chat::PersistMode::kEveryChange, total, chunk, pause, dir);
  Run("coalesced", chat::PersistMode::kCoalesced, total, chunk, pause, dir);
  return 0;
}
