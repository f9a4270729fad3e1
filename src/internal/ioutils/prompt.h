// Interactive questions on the console and the terminal test.
#pragma once

#include <string_view>

#include "internal/ioutils/console.h"

namespace wexlam::ioutils {

// Asks "<message> [Y/n]: " (or "[y/N]: " when the default is no) on standard
// output and reads one line from standard input. "y"/"yes" and "n"/"no"
// (any case, surrounding blanks ignored) answer; an empty line, a read error
// or the end of input gives the default; anything else asks again.
bool PromptYesNo(std::string_view message, bool defaultYes);

// The same, reading lines from inFd and printing the question on out.
bool PromptYesNo(std::string_view message, bool defaultYes, int inFd, OutputWriter& out);

// Whether fd refers to a terminal.
bool IsTerminal(int fd);

}  // namespace wexlam::ioutils
