// Diff text that must travel as UTF-8: files whose diff is not valid UTF-8
// are diffed again as binary (an exact, applicable ASCII patch).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/process/git_proxy.h"

namespace wexlam::git {

// An attributes file that marks every path as binary for diffs, for the
// lifetime of one read. git reads it at the lowest precedence, so a
// repository's own attributes still win.
class BinaryAttributesFile {
 public:
  BinaryAttributesFile() = default;
  BinaryAttributesFile(const BinaryAttributesFile&) = delete;
  BinaryAttributesFile& operator=(const BinaryAttributesFile&) = delete;
  ~BinaryAttributesFile();
  // The "-c" value, or empty when the file cannot be made.
  std::string ConfigArg();

 private:
  void create();
  std::string path_;
  bool failed_ = false;
};

// Every invalid UTF-8 byte becomes U+FFFD.
std::string replaceInvalidUTF8(std::string_view s);

// A file's diff that stays text with bytes that are not UTF-8, reduced to
// its header and git's line for binary files without data.
std::string binaryStub(std::string_view section);

// `text` (git's output for `diffArgs`, which end with "--") with every
// file's diff that is not valid UTF-8 replaced by its binary form.
std::string toUTF8Diff(const process::GitProxy& proxy, const std::string& repoRoot, std::string text,
                       const std::vector<std::string>& diffArgs, BinaryAttributesFile& attrs);

}  // namespace wexlam::git
