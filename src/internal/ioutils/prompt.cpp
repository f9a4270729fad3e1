#include "internal/ioutils/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "internal/runtime/quote.h"

namespace wexlam::ioutils {
namespace {

// Reads up to and including the next line break. Bytes are read one at a
// time so nothing after the line is taken from a descriptor that other code
// reads later. nullopt on a read error or when the input ends before a line
// break (a partial last line counts as the end of input).
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

bool PromptYesNo(std::string_view message, bool defaultYes, int inFd, OutputWriter& out) {
  const std::string_view choices = defaultYes ? "[Y/n]" : "[y/N]";
  for (;;) {
    out.Printf("{} {}: ", message, choices);
    std::optional<std::string> line = readLine(inFd);
    if (!line) return defaultYes;
    std::string answer = runtime::ToLower(runtime::TrimSpace(*line));
    if (answer.empty()) return defaultYes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
  }
}

bool PromptYesNo(std::string_view message, bool defaultYes) {
  auto out = NewStdoutWriter();
  return PromptYesNo(message, defaultYes, 0, *out);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace wexlam::ioutils
