// Error values with wrapping, identity tests for fixed errors and type tests
// through the cause chain. Fallible operations return Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace wexlam::runtime {

class Error;

// One link of an error chain. Custom error types derive from this and are
// found again with As<T>().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* Cause() const { return nullptr; }
};

// A shared, immutable error value. Copies share identity, so a fixed error
// defined once (ErrNotLoggedIn) is recognised by Is() after any wrapping.
class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  std::string Message() const { return node_->Message(); }
  const ErrorNode* Node() const { return node_.get(); }
  // The direct cause, or nullptr.
  const Error* Unwrap() const { return node_->Cause(); }

  // Identity: the same error value (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error with a fixed message.
Error NewError(std::string message);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// An error whose text is `message` and whose cause is `cause` (the "%w" of a
// formatted message: the caller writes the cause's text into `message`).
Error WrapWithMessage(const Error& cause, std::string message);

// "context: cause".
Error Wrap(const Error& cause, std::string_view context);

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return WrapWithMessage(cause, fmt::format(f, std::forward<Args>(args)...));
}

// True when `err` or any error in its cause chain is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The first error in the chain whose node is a T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e->Node())) return t;
  }
  return nullptr;
}

// Makes an Error from a custom node type.
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// An operating-system error (errno) with its lower-cased strerror text.
class SystemError final : public ErrorNode {
 public:
  explicit SystemError(int errnum);
  std::string Message() const override { return message_; }
  int Errno() const { return errnum_; }

 private:
  int errnum_;
  std::string message_;
};

Error ErrnoError(int errnum);
// True when the chain holds a SystemError with this errno.
bool IsErrno(const Error& err, int errnum);
// "op path: strerror" (the shape of a failed file operation).
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace wexlam::runtime

template <>
struct fmt::formatter<wexlam::runtime::Error> : fmt::formatter<std::string_view> {
  auto format(const wexlam::runtime::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
