/*
 * TextError holds only a message. WrappedError holds a message plus a cause, which Is and As reach
 * through Unwrap. Wrap and PathError build their text by prefixing the cause's message, so that
 * text appears once in the final message. SystemError turns an errno into lower-cased strerror
 * text.
 */
#include "internal/runtime/error.h"

#include <cstring>

namespace wexlam::runtime {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  const Error* Cause() const override { return &cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error NewError(std::string message) { return MakeError<TextError>(std::move(message)); }

Error WrapWithMessage(const Error& cause, std::string message) {
  return MakeError<WrappedError>(std::move(message), cause);
}

Error Wrap(const Error& cause, std::string_view context) {
  // Example: Wrap(ErrnoError(ENOENT), "open config") reads "open config: no such file or
  // directory" and keeps the SystemError as its cause.
  return WrapWithMessage(cause, fmt::format("{}: {}", context, cause.Message()));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    // Matches by node identity, so a fresh error with the same text does not count.
    if (e->SameAs(target)) return true;
  }
  return false;
}

SystemError::SystemError(int errnum) : errnum_(errnum) {
  char buf[256];
  // The char* result is the GNU strerror_r form; it may point into buf or to a static string, so
  // it is copied at once.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  message_ = text;
  // Error texts here are lower-case phrases ("no such file or directory").
  if (!message_.empty() && message_[0] >= 'A' && message_[0] <= 'Z') {
    message_[0] = static_cast<char>(message_[0] - 'A' + 'a');
  }
}

Error ErrnoError(int errnum) { return MakeError<SystemError>(errnum); }

bool IsErrno(const Error& err, int errnum) {
  // As walks the whole chain, so a wrapped errno error still matches.
  const SystemError* s = As<SystemError>(err);
  return s != nullptr && s->Errno() == errnum;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  Error cause = ErrnoError(errnum);
  return WrapWithMessage(cause, fmt::format("{} {}: {}", op, path, cause.Message()));
}

}  // namespace wexlam::runtime
