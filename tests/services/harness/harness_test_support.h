// Helpers shared by the harness adapter tests: environment overrides, the
// fake tools, captured logs and process checks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/runtime/log.h"
#include "tests/config/storage/test_env.h"
#include "tests/internal/process/test_support.h"

namespace wexlam::harness::testing {

using process::testing::EventuallyDead;
using process::testing::ReadFile;
using process::testing::TempDir;

using testenv::ScopedEnv;

// A file under tests/fixtures. The source directory comes from the test
// environment, else from the build (a test binary run by hand).
inline std::string FixturePath(const std::string& relative) {
  const char* src = std::getenv("WEXLAM_SOURCE_DIR");
  return std::string(src != nullptr && *src != '\0' ? src : WEXLAM_TEST_SOURCE_DIR) + "/tests/fixtures/" + relative;
}

// The file's lines, each parsed as JSON.
inline std::vector<boost::json::value> ReadJSONLines(const std::string& path) {
  std::vector<boost::json::value> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(boost::json::parse(line));
  }
  return out;
}

// A logger writing debug records and up into a temporary file.
class CapturedLog {
 public:
  CapturedLog() : path_(dir_.File("log.jsonl")) {
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    logger_ = std::make_shared<const runtime::Logger>(static_cast<int>(runtime::Level::kDebug), std::vector<int>{fd_});
  }
  ~CapturedLog() { ::close(fd_); }
  const runtime::LoggerPtr& Logger() const { return logger_; }
  std::vector<boost::json::value> Records() const { return ReadJSONLines(path_); }
  // The records with this message.
  std::vector<boost::json::object> WithMessage(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (auto& r : Records()) {
      if (r.as_object().at("msg").as_string() == msg) out.push_back(r.as_object());
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  runtime::LoggerPtr logger_;
};

// Collects chunks from any task.
class Chunks {
 public:
  void Add(std::string_view chunk) {
    std::lock_guard lock(mu_);
    items_.emplace_back(chunk);
  }
  std::vector<std::string> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  auto Callback() {
    return [this](std::string_view chunk) { Add(chunk); };
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// The pids a fake tool wrote to `path`, once it has written them.
inline std::vector<pid_t> WaitForPids(const std::string& path) {
  std::istringstream in(process::testing::WaitForLine(path));
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

}  // namespace wexlam::harness::testing
