// Test isolation for code that reads HOME and the XDG base directories: each
// IsolatedHome points them at a fresh temporary directory and restores the
// previous environment afterwards, so tests never see the user's own files.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace wexlam::testenv {

// Sets (or unsets, with nullopt) one variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class IsolatedHome {
 public:
  IsolatedHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wexlam-home-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    Set("HOME", root_);
    Set("XDG_CONFIG_HOME", ConfigHome());
    Set("XDG_STATE_HOME", StateHome());
  }
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;
  ~IsolatedHome() {
    vars_.clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& Root() const { return root_; }
  std::string ConfigHome() const { return root_ + "/xdg-config"; }
  std::string StateHome() const { return root_ + "/xdg-state"; }

  // Overrides one more variable until the IsolatedHome ends.
  void Set(const std::string& name, std::optional<std::string> value) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

 private:
  std::string root_;
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

inline std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void Spit(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Permission bits of a path, or -1 when it does not exist.
inline int ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace wexlam::testenv
