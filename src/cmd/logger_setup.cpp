/*
 * Builds the start command's logger from the environment and opens the log file it appends to.
 * InitLogger picks the level, adds standard error when asked, then opens the log file in the state
 * directory. The logger gets only raw descriptor numbers, while the returned LogFile owns the
 * file's descriptor and closes it. The caller must therefore keep the LogFile alive for as long as
 * the logger may write.
 */
#include "cmd/logger_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "config/storage/dirs.h"
#include "internal/runtime/quote.h"

namespace wexlam::cmd {

// Closes the descriptor it holds before taking the other's, and leaves the source at -1, so each
// descriptor has exactly one object that closes it; moving an object into itself does nothing.
LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<runtime::LoggerPtr, LogFile> InitLogger() {
  // Info unless WEXLAMDEV_LOG_LEVEL names a level. The value is trimmed and upper-cased first, so
  // " debug " is tried as "DEBUG"; a blank or unparsable value keeps info.
  int level = static_cast<int>(runtime::Level::kInfo);
  if (const char* env = std::getenv("WEXLAMDEV_LOG_LEVEL")) {
    std::string text = runtime::ToUpper(runtime::TrimSpace(env));
    if (!text.empty()) {
      if (auto parsed = runtime::ParseLevel(text)) level = *parsed;
    }
  }
  std::vector<int> fds;
  // Despite the name, the copy goes to standard error: standard output
  // carries the console messages.
  if (const char* env = std::getenv("WEXLAMDEV_LOG_STDOUT"); env != nullptr && std::string_view(env) == "true") {
    fds.push_back(STDERR_FILENO);
  }
  LogFile file;
  if (auto path = storage::GetLogFilePath()) {
    // Appends across restarts, is created with mode 0644, and O_CLOEXEC keeps child processes from
    // inheriting it; if open fails, the logger writes without a file.
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      file = LogFile(fd);
      fds.push_back(fd);
    }
  }
  auto logger = std::make_shared<runtime::Logger>(level, std::move(fds));
  logger->Debug("Logger initialized", {{"level", runtime::LevelName(level)}});
  return {logger, std::move(file)};
}

}  // namespace wexlam::cmd
