// The process logger of the start command.
#pragma once

#include <utility>

#include "internal/runtime/log.h"

namespace wexlam::cmd {

// An open log file, closed when the holder goes away.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) : fd_(fd) {}
  LogFile(LogFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LogFile& operator=(LogFile&& o) noexcept;
  ~LogFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Builds the logger from WEXLAMDEV_LOG_LEVEL and WEXLAMDEV_LOG_STDOUT with
// agent.log in the state directory; a log file that cannot be opened is
// silently left out.
std::pair<runtime::LoggerPtr, LogFile> InitLogger();

}  // namespace wexlam::cmd
