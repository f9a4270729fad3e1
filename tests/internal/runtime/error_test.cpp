/*
 * Tests the error chain. Wrap and Wrapf prefix messages while Is still finds the original error by
 * identity, and As finds a typed node through wrappers. PathError renders errno text in lower case
 * and IsErrno matches its code, and Result holds either a value or an error from Fail.
 */
#include "internal/runtime/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace wexlam::runtime {
namespace {

// A single shared instance, so Is can compare by identity rather than by text.
const Error kSentinel = NewError("sentinel happened");

// Its stored code lets the test check that As returns the very node that MakeError made.
class CodeError final : public ErrorNode {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return fmt::format("code {}", code); }
  int code;
};

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  Error wrapped = Wrap(Wrap(kSentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: sentinel happened");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Same text is not the same error.
  EXPECT_FALSE(Is(wrapped, NewError("sentinel happened")));
  EXPECT_FALSE(Is(NewError("x"), kSentinel));
}

TEST(ErrorTest, WrapfFormatsMessageWithCause) {
  Error cause = NewError("boom");
  // The cause is both the wrapped error and a format argument, so its text appears once, after the
  // path.
  Error e = Wrapf(cause, "failed to read CA cert from {}: {}", "\"/x\"", cause);
  EXPECT_EQ(e.Message(), "failed to read CA cert from \"/x\": boom");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(ErrorTest, AsFindsTypedNodeThroughChain) {
  Error typed = MakeError<CodeError>(42);
  Error wrapped = Wrap(Wrap(typed, "a"), "b");
  const CodeError* found = As<CodeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);
  EXPECT_EQ(As<CodeError>(NewError("plain")), nullptr);
}

TEST(ErrorTest, SystemErrorsAreLowerCaseAndTestable) {
  Error e = PathError("open", "/nope", ENOENT);
  EXPECT_EQ(e.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(IsErrno(e, ENOENT));
  EXPECT_FALSE(IsErrno(e, EACCES));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return Fail(NewError("bad"));
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_EQ(f(false).error().Message(), "bad");
}

}  // namespace
}  // namespace wexlam::runtime
