#include "internal/ioutils/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/runtime/child_groups.h"

namespace wexlam::ioutils {
namespace {

constexpr std::string_view kErrorPrefix = "Error: ";

class FdOutputWriter final : public OutputWriter {
 public:
  explicit FdOutputWriter(int fd) : fd_(fd) {}
  void Print(std::string_view text) override { WriteAll(fd_, text); }

 private:
  int fd_;
};

class FdErrorWriter final : public ErrorWriter {
 public:
  explicit FdErrorWriter(int fd) : fd_(fd) {}

  void Error(std::string_view text) override {
    std::string line;
    line.reserve(kErrorPrefix.size() + text.size());
    line.append(kErrorPrefix).append(text);
    WriteAll(fd_, line);
  }

  [[noreturn]] void Fatal(std::string_view text) override {
    Error(text);
    // Anything other code left in C stdio buffers goes out first. The process
    // then ends at once: other threads are still running, and static
    // destructors under their feet would be a crash instead of a clean exit.
    std::fflush(nullptr);
    // Harness tools lead process groups of their own and would outlive
    // the agent.
    runtime::KillChildGroups();
    ::_exit(1);
  }

 private:
  int fd_;
};

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

OutputWriterPtr NewOutputWriter(int fd) { return std::make_shared<FdOutputWriter>(fd); }
ErrorWriterPtr NewErrorWriter(int fd) { return std::make_shared<FdErrorWriter>(fd); }

}  // namespace wexlam::ioutils
