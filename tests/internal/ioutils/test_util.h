// Small helpers shared by the ioutils tests.
#pragma once

#include <string>
#include <vector>

namespace wexlam::ioutils::testing {

// A fresh directory under TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads everything from fd until end of input.
std::string ReadAll(int fd);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Names in dir (without "." and "..").
std::vector<std::string> ListDir(const std::string& dir);

struct RunResult {
  int exitCode = -1;
  std::string out;
};
// Runs argv[0] with argv (no shell) and collects its standard output.
RunResult RunProgram(const std::vector<std::string>& argv);

}  // namespace wexlam::ioutils::testing
