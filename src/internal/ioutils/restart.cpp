#include "internal/ioutils/restart.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/ioutils/files.h"
#include "internal/runtime/unique_fd.h"

extern char** environ;

namespace wexlam::ioutils {

using runtime::Error;
using runtime::Result;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";


// The arguments this process was started with, NUL-separated in the kernel's
// record.
Result<std::vector<std::string>> originalArguments() {
  auto read = ReadWholeFile("/proc/self/cmdline");
  if (!read) return runtime::Fail(read.error());
  const std::string& data = *read;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    args.emplace_back(data, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return runtime::Fail(runtime::PathError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  // When the file was replaced after this process started, the kernel names
  // the old, unlinked file this way; the path itself holds the new program.
  if (buf.ends_with(kDeletedSuffix)) buf.resize(buf.size() - kDeletedSuffix.size());
  return buf;
}

Error RestartProcess() {
  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  auto args = originalArguments();
  if (!args) return args.error();
  std::vector<char*> argv;
  argv.reserve(args->size() + 1);
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(exe->c_str(), argv.data(), environ);
  return runtime::PathError("exec", *exe, errno);
}

}  // namespace wexlam::ioutils
