/*
 * Tests the JSON-RPC error helpers: constructors that trim the message and set the code, the text
 * form, compact data encoding through WithData, and WrapError, which turns a runtime error chain
 * into a JSON-RPC error. WrapError returns a JSON-RPC error found in the chain as it is, asks any
 * ErrorMapper in the chain for a method-specific form, and otherwise builds an internal error from
 * the trimmed method name and the chain's message.
 */
#include "internal/jsonrpc/error.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wexlam::jsonrpc {
namespace {

TEST(Error, TrimsMessagesAndFormatsText) {
  EXPECT_EQ(NewError(kInvalidParams, "  bad params \n").message, "bad params");
  EXPECT_EQ(InternalError(" boom ").code, kInternalError);
  EXPECT_EQ(InternalError(" boom ").message, "boom");
  // The method name is trimmed first and its inner quote is escaped inside the quoted name; an
  // all-space name gives empty quotes.
  const Error e = MethodNotFoundError("  a\"b\n ");
  EXPECT_EQ(e.code, kMethodNotFound);
  EXPECT_EQ(e.message, R"(method "a\"b" was not found)");
  EXPECT_EQ(MethodNotFoundError("   ").message, R"(method "" was not found)");
  // Text() is "jsonrpc error", the code, a colon and the message, and ToRuntimeError carries the
  // same text.
  EXPECT_EQ(e.Text(), R"(jsonrpc error -32601: method "a\"b" was not found)");
  EXPECT_EQ(ToRuntimeError(e).Message(), e.Text());
}

TEST(Error, WithDataEncodesCompactlyAndChains) {
  Error e = NewError(-32000, "x");
  Error& same = e.WithData(boost::json::parse(R"({ "a" : [1, "two"] })"));
  // WithData returns the same object so calls can be chained.
  EXPECT_EQ(&same, &e);
  // Whitespace from the parsed input is dropped from the stored text.
  EXPECT_EQ(e.data, R"({"a":[1,"two"]})");
  // A value that cannot go out as UTF-8 text leaves the earlier data.
  e.WithData(boost::json::string("\xff"));
  EXPECT_EQ(e.data, R"({"a":[1,"two"]})");
}

// An error type that knows its JSON-RPC form for one method only.
class MappedError final : public runtime::ErrorNode, public ErrorMapper {
 public:
  std::string Message() const override { return "tool failed"; }
  // Returning nullopt declines, so WrapError falls back to its generic form.
  std::optional<Error> ToJSONRPCError(std::string_view method) const override {
    if (method != "PromptService.SendPrompt") return std::nullopt;
    return Error{-32001, "mapped for " + std::string(method), std::nullopt};
  }
};

TEST(WrapError, FollowsTheChain) {
  const Error rpc = NewError(kInvalidParams, "bad tab id").WithData(boost::json::value(7));
  const runtime::Error wrappedRpc = runtime::Wrap(runtime::Wrap(ToRuntimeError(rpc), "inner"), "outer");
  const runtime::Error mapped = runtime::Wrap(runtime::MakeError<MappedError>(), "sending prompt");

  // The JSON-RPC error two Wraps down comes back unchanged with its data, and the Wrap contexts do
  // not show.
  EXPECT_EQ(WrapError("GitService.GetGitDiff", wrappedRpc), rpc);
  // The method name is trimmed before it reaches the mapper.
  EXPECT_EQ(WrapError(" PromptService.SendPrompt ", mapped), (Error{-32001, "mapped for PromptService.SendPrompt", std::nullopt}));
  // The mapper declines for other methods: the generic form is used.
  EXPECT_EQ(WrapError("GitService.GetGitDiff", mapped),
            (Error{kInternalError, "GitService.GetGitDiff failed: sending prompt: tool failed", std::nullopt}));
  // Only the method is fully trimmed; the cause keeps its leading spaces after "failed: " and
  // loses only its trailing whitespace.
  EXPECT_EQ(WrapError("  GitService.GetGitDiff  ", runtime::NewError("  not a git repository \n")),
            (Error{kInternalError, "GitService.GetGitDiff failed:   not a git repository", std::nullopt}));
  // No error in gives no JSON-RPC error out.
  EXPECT_EQ(WrapError("X.Y", std::optional<runtime::Error>()), std::nullopt);
}

}  // namespace
}  // namespace wexlam::jsonrpc
