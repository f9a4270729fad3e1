// Console writers: progress goes to standard output, errors to standard error
// after "Error: ". Commands receive the writers as interfaces so tests can
// capture what they print.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace wexlam::ioutils {

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;

  // Writes text as it is.
  virtual void Print(std::string_view text) = 0;

  // Writes text and a line break.
  void Println(std::string_view text) { Print(std::string(text) + "\n"); }

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
};

class ErrorWriter {
 public:
  virtual ~ErrorWriter() = default;

  // Writes "Error: " and text, adding no line break.
  virtual void Error(std::string_view text) = 0;

  // Writes like Error and then ends the process with exit status 1.
  // Implementations never return (a test double may throw instead).
  [[noreturn]] virtual void Fatal(std::string_view text) = 0;

  void Errorln(std::string_view text) { Error(std::string(text) + "\n"); }
  [[noreturn]] void Fatalln(std::string_view text) {
    Fatal(std::string(text) + "\n");
    std::abort();  // only reached if an implementation breaks its contract
  }

  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Error(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
    std::abort();  // only reached if an implementation breaks its contract
  }
};

using OutputWriterPtr = std::shared_ptr<OutputWriter>;
using ErrorWriterPtr = std::shared_ptr<ErrorWriter>;

// Writers over a file descriptor they do not own. Each message reaches the
// descriptor in one write(2) (continued only after a short write), so lines
// from different threads do not interleave and no lock is needed.
OutputWriterPtr NewOutputWriter(int fd);
ErrorWriterPtr NewErrorWriter(int fd);

// The process's standard output and standard error.
inline OutputWriterPtr NewStdoutWriter() { return NewOutputWriter(1); }
inline ErrorWriterPtr NewStderrWriter() { return NewErrorWriter(2); }

// Writes all of data to fd, retrying after EINTR and short writes. False when
// the descriptor refuses the data (closed pipe, full disk): console output has
// nowhere else to report that.
bool WriteAll(int fd, std::string_view data);

}  // namespace wexlam::ioutils
