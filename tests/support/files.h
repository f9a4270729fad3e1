// Files for tests: a temporary directory and whole-file reads.
#pragma once

#include <string>

namespace wexlam::testing {

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file; "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Occurrences of `needle` in `text`.
int CountOf(const std::string& text, const std::string& needle);

// A free port on 127.0.0.1 (for options that cannot take 0; it may be
// taken by someone else before it is used).
int FreePort();

}  // namespace wexlam::testing
