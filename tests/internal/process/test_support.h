// Helpers shared by the process tests.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace wexlam::process::testing {

// A fresh directory removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wexlam-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
  { std::ofstream(path) << text; }
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when no live process has this pid: the entry is gone, or it is a
// zombie that its new parent has not reaped yet.
inline bool ProcessDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (bounded) for a process that was just killed to disappear; signal
// delivery and exit are asynchronous.
inline bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (ProcessDead(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ProcessDead(pid);
}

// Waits (bounded) until a file holds a complete line and returns it.
inline std::string WaitForLine(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = ReadFile(path);
    auto nl = text.find('\n');
    if (nl != std::string::npos) return text.substr(0, nl);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Puts a directory in front of PATH for the life of the object.
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir) {
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrepend() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace wexlam::process::testing
