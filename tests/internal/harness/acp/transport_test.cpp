/*
 * Drives AcpTransport through a Peer pipe pair acting as the agent: the test reads the JSON lines
 * the transport writes and writes raw lines back. AsyncCall runs each blocking Call on its own
 * thread so the test can answer it meanwhile. The cases cover id allocation and matching,
 * out-of-order answers, tolerance of noise lines, error answers, requests from the agent and the
 * cap on their tasks, notification order, end of stream, the line length bound, read failures,
 * cancellation, Close and destruction.
 */
#include "internal/harness/acp/transport.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "peer.h"
#include "tests/support/address_limit.h"

namespace wexlam::acp {
namespace {

using testing::Peer;

// A Call running on its own thread.
class AsyncCall {
 public:
  // The lambda copies the transport pointer and arguments, so the thread owns what it uses;
  // result_ is written by that thread.
  AsyncCall(std::shared_ptr<AcpTransport> t, std::string method,
            std::optional<boost::json::value> params = std::nullopt,
            runtime::Context ctx = runtime::Background()) {
    thread_ = std::jthread([=, this] { result_ = t->Call(ctx, method, params); });
  }
  // Joining first makes result_ visible to this thread; call it once per AsyncCall.
  runtime::Result<std::string> Get() {
    thread_.join();
    return *result_;
  }

 private:
  // Empty until the thread stores what Call returned.
  std::optional<runtime::Result<std::string>> result_;
  // Declared after result_, so it is destroyed first and joins before result_ goes away, even if
  // Get is never called.
  std::jthread thread_;
};

// Request ids go out as decimal strings counting from "1" per transport. An answer matches whether
// its id comes back as the number 1 or the string "2", and the result is returned as raw JSON
// text.
TEST(AcpTransport, RequestIdsAreStringsAndAnswersMatchNumbersOrStrings) {
  Peer peer;
  auto t = peer.MakeTransport();
  AsyncCall first(t, "initialize", boost::json::parse(R"({"a":1})"));
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"1","method":"initialize","params":{"a":1}})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
  auto r = first.Get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, R"({"ok":true})");

  AsyncCall second(t, "session/new");  // no params: the member is left out
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"2","method":"session/new"})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":"2","result":{"sessionId":"s"}})");
  r = second.Get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({"sessionId":"s"})");

  AsyncCall third(t, "x");
  peer.ReadLine();
  // An answer with neither result nor error completes the call with an empty string.
  peer.SendLine(R"({"jsonrpc":"2.0","id":"3"})");  // an answer without result
  r = third.Get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

// Both calls are in flight at once; the ids are read off the wire, and answers sent in reverse
// order still reach the right call.
TEST(AcpTransport, ConcurrentCallsGetTheirOwnAnswers) {
  Peer peer;
  auto t = peer.MakeTransport();
  AsyncCall a(t, "a");
  AsyncCall b(t, "b");
  std::map<std::string, std::string> idByMethod;
  for (int i = 0; i < 2; ++i) {
    auto msg = boost::json::parse(peer.ReadLine()).as_object();
    idByMethod[std::string(msg["method"].as_string())] = std::string(msg["id"].as_string());
  }
  ASSERT_NE(idByMethod["a"], idByMethod["b"]);
  // Answer in the opposite order.
  peer.SendLine(R"({"jsonrpc":"2.0","id":")" + idByMethod["b"] + R"(","result":"for b"})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":")" + idByMethod["a"] + R"(","result":"for a"})");
  EXPECT_EQ(a.Get().value(), R"("for a")");
  EXPECT_EQ(b.Get().value(), R"("for b")");
}

// Blank and whitespace lines, a non-object JSON value, malformed JSON, an answer for an unknown id
// and one with no id are all skipped. The last line puts a log prefix before the JSON and ends in
// \r\n, yet its result is delivered.
TEST(AcpTransport, SkipsNoiseAndReadsJsonAfterAPrefix) {
  Peer peer;
  auto t = peer.MakeTransport();
  AsyncCall call(t, "m");
  peer.ReadLine();
  // The "oops" line carries id 1 but is not valid JSON, so it must not complete the call.
  peer.Send("booting\n\n   \n[1,2]\n{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\": oops}\n");
  peer.Send("{\"jsonrpc\":\"2.0\",\"id\":\"99\",\"result\":1}\n");       // no such call
  peer.Send("{\"jsonrpc\":\"2.0\",\"result\":1}\n");                    // no id
  peer.Send("agent 12:00:01 INFO {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"v\":2}}\r\n");
  auto r = call.Get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, R"({"v":2})");
}

// An error answer becomes an ACP Error whose message combines code and message; runtime::As still
// finds it after runtime::Wrap adds context, with data kept as raw text.
TEST(AcpTransport, ErrorAnswerIsAnAcpErrorFoundThroughWrapping) {
  Peer peer;
  auto t = peer.MakeTransport();
  AsyncCall call(t, "session/prompt");
  peer.ReadLine();
  peer.SendLine(R"({"jsonrpc":"2.0","id":"1","error":{"code":-32000,"message":"boom","data":{"x":1}}})");
  auto r = call.Get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "acp error -32000: boom");
  runtime::Error wrapped = runtime::Wrap(r.error(), "prompt");
  const Error* e = runtime::As<Error>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32000);
  EXPECT_EQ(e->message, "boom");
  EXPECT_EQ(e->data, R"({"x":1})");
}

// With no handler registered, an agent request gets -32601 and its id is echoed byte for byte,
// whether it is a number, a string or 1.50 without normalization.
TEST(AcpTransport, UnsupportedServerRequestsGetMinus32601WithTheExactId) {
  Peer peer;
  auto t = peer.MakeTransport();
  for (std::string id : {"42", R"("abc")", "1.50"}) {
    peer.SendLine(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"fs/read_text_file","params":{"path":"/x"}})");
    EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":)" + id +
                                   R"(,"error":{"code":-32601,"message":"unsupported client method"}})");
  }
}

// The "slow" handler blocks until release fires, yet the pending call still gets its answer, so
// request handlers do not stall the read loop. An empty HandlerReply is sent as result null, and
// an error reply carries code, message and data.
TEST(AcpTransport, ServerRequestsAreAnsweredOnTheirOwnTask) {
  Peer peer;
  auto t = peer.MakeTransport();
  runtime::Signal release;
  std::string seenParams;
  t->RegisterRequestHandler("slow", [&](std::string_view params) {
    seenParams = params;
    release.Wait();
    return HandlerReply{boost::json::parse(R"({"v":1})"), std::nullopt};
  });
  t->RegisterRequestHandler("none", [](std::string_view) { return HandlerReply{}; });
  t->RegisterRequestHandler("refuse", [](std::string_view) {
    return HandlerReply{std::nullopt, Error(-32602, "bad", R"({"why":"x"})")};
  });

  AsyncCall call(t, "m");
  peer.ReadLine();
  peer.SendLine(R"({"jsonrpc":"2.0","id":7,"method":"slow","params":{"p":true}})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":"1","result":"done"})");
  // The call completes while the handler is still busy.
  EXPECT_EQ(call.Get().value(), R"("done")");
  release.Fire();
  // The handler's reply line is read before seenParams is checked, so the handler's write happens
  // before this read.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":7,"result":{"v":1}})");
  EXPECT_EQ(seenParams, R"({"p":true})");

  peer.SendLine(R"({"jsonrpc":"2.0","id":"n","method":"none"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"n","result":null})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":9,"method":"refuse"})");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"bad","data":{"why":"x"}}})");
}

// One hundred blocking requests arrive at once. running counts live handlers and most records the
// peak, which must equal kMaxPeerRequestTasks and never exceed it.
TEST(AcpTransport, AFloodOfServerRequestsRunsAtMostTheCapAtOnceAndAllAreAnswered) {
  constexpr size_t kCap = AcpTransport::kMaxPeerRequestTasks;
  constexpr int kRequests = 100;
  Peer peer;
  auto t = peer.MakeTransport();
  runtime::Signal release;
  std::atomic<size_t> running{0}, most{0};
  t->RegisterRequestHandler("slow", [&](std::string_view) {
    const size_t now = running.fetch_add(1) + 1;
    // Raises most to now only if now is larger; a failed compare_exchange_weak reloads seen and
    // the condition is checked again.
    for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    release.Wait();
    running.fetch_sub(1);
    return HandlerReply{};
  });

  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"slow"})" "\n";
  peer.Send(burst);
  // Polls for up to 2000 × 5 ms = 10 s until the cap's worth of handlers is running.
  for (int i = 0; i < 2000 && running.load() < kCap; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The cap is reached and held: the read loop waits instead of starting more.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(running.load(), kCap);
  // Silent(0) confirms no answer has been written while every running handler is still blocked.
  EXPECT_TRUE(peer.Silent(0));

  release.Fire();
  std::set<std::string> answered;
  // After release, every request is answered with a result; the ids are collected as serialized
  // JSON, so the set size proves all 100 are distinct.
  for (int i = 0; i < kRequests; ++i) {
    auto answer = boost::json::parse(peer.ReadLine()).as_object();
    EXPECT_TRUE(answer.contains("result"));
    answered.insert(boost::json::serialize(answer.at("id")));
  }
  EXPECT_EQ(answered.size(), size_t(kRequests));
  EXPECT_EQ(most.load(), kCap);

  // The transport still works afterwards.
  AsyncCall call(t, "m");
  // The id is "1" because agent requests do not consume this transport's call ids.
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"1","method":"m"})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":"1","result":"ok"})");
  EXPECT_EQ(call.Get().value(), R"("ok")");
}

// In the death-test child the address space is capped at 1 << 20 bytes, so starting a handler
// thread fails. Each request is still answered with -32603 and a message beginning "starting a
// thread: ". Exit codes 3 to 5 show which step failed, and the test is skipped when
// kAddressLimitUsable is false.
TEST(AcpTransportDeathTest, AServerRequestWithoutATaskIsAnsweredWithAnError) {
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Peer peer;
        auto t = peer.MakeTransport();
        t->RegisterRequestHandler("m", [](std::string_view) { return HandlerReply{}; });
        if (!wexlam::testing::CapAddressSpace(1 << 20)) std::_Exit(3);
        // Each request is answered, as an internal error, and the read loop
        // goes on to the next one.
        for (int id = 1; id <= 2; ++id) {
          peer.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"m"})");
          const std::string want = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                   R"(,"error":{"code":-32603,"message":"starting a thread: )";
          // rfind(want, 0) tests for a prefix: it returns 0 only when the line starts with want.
          if (peer.ReadLine().rfind(want, 0) != 0) std::_Exit(3 + id);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Notifications reach the handler in arrival order, and all of them before the call whose answer
// follows returns; one without params yields empty params text, as "other " shows.
TEST(AcpTransport, NotificationsArriveInOrderBeforeLaterAnswers) {
  Peer peer;
  auto t = peer.MakeTransport();
  std::vector<std::string> seen;
  t->SetNotificationHandler([&](std::string_view method, std::string_view params) {
    seen.push_back(std::string(method) + " " + std::string(params));
  });
  AsyncCall call(t, "session/prompt");
  peer.ReadLine();
  for (int i = 1; i <= 3; ++i) {
    peer.SendLine(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":)" + std::to_string(i) + "}}");
  }
  peer.SendLine(R"({"jsonrpc":"2.0","method":"other"})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":"1","result":{}})");
  ASSERT_TRUE(call.Get().has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(session/update {"n":1})", R"(session/update {"n":2})",
                                            R"(session/update {"n":3})", "other "}));
}

// A final line with no newline is never delivered. Ending the output fails the pending call with
// ErrEOF, and a later Call fails the same way, after its request has still been written.
TEST(AcpTransport, PeerOutputEndingFailsPendingAndLaterCalls) {
  Peer peer;
  auto t = peer.MakeTransport();
  AsyncCall call(t, "session/prompt");
  peer.ReadLine();
  peer.Send(R"({"jsonrpc":"2.0","id":"1","result":{}})");  // never finished by a newline
  peer.CloseOutput();
  auto r = call.Get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(runtime::Is(r.error(), process::ErrEOF)) << r.error().Message();

  t->WaitClosed();
  r = t->Call(runtime::Background(), "again", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(runtime::Is(r.error(), process::ErrEOF));
  // Closing a failed transport reports the failure and leaves the peer's
  // input to its owner.
  auto st = t->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), process::ErrEOF));
  peer.ReadLine();  // the "again" request
  EXPECT_TRUE(peer.Silent(50));
}

// The bytes sent exceed kMaxLineBytes with no newline, so the transport fails the pending call
// with a message naming the bound instead of buffering further.
TEST(AcpTransport, ALineOverTheBoundEndsTheTransport) {
  Peer peer;
  auto t = peer.MakeTransport();
  AsyncCall call(t, "session/prompt");
  peer.ReadLine();
  // One byte more than a line may hold, and no end of line in sight.
  peer.Send(R"({"jsonrpc":"2.0","id":"1","result":")" + std::string(AcpTransport::kMaxLineBytes, 'x'));
  auto r = call.Get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ACP message longer than " + std::to_string(AcpTransport::kMaxLineBytes) + " bytes");
}

// An input stream that fails the way a broken pipe would.
class BrokenInput final : public process::InputStream {
 public:
  // Blocks until the gate fires and then always fails; Interrupt fires the same gate so that
  // shutting down can unblock a pending read.
  runtime::Result<size_t> Read(std::span<char>) override {
    gate_.Wait();
    return runtime::Fail(runtime::NewError("read: input/output error"));
  }
  void Interrupt() override { gate_.Fire(); }
  void Break() { gate_.Fire(); }

 private:
  runtime::Signal gate_;
};

// The read error's own message becomes the pending call's error, unchanged.
TEST(AcpTransport, ReadErrorBecomesTheFinalError) {
  Peer peer;  // only its writer side is used
  auto input = std::make_unique<BrokenInput>();
  BrokenInput* raw = input.get();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Keeps the pipe's read side open so that writing the request succeeds.
  runtime::UniqueFd readEnd(fds[0]);
  auto t = NewAcpTransport(nullptr, std::move(input),
                           std::make_unique<process::PipeWriter>(runtime::UniqueFd(fds[1])));
  AsyncCall call(t, "m");
  raw->Break();
  auto r = call.Get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read: input/output error");
}

// Cancelling ctx after the request is written ends Call with ErrCanceled, and nothing further is
// sent to the peer. A late answer for id "1" is dropped, and the next call gets id "2", so ids are
// not reused.
TEST(AcpTransport, CancelledContextEndsTheWaitAndSendsNothing) {
  Peer peer;
  auto t = peer.MakeTransport();
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  AsyncCall call(t, "session/prompt", std::nullopt, ctx);
  peer.ReadLine();
  cancel();
  auto r = call.Get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrCanceled));
  EXPECT_TRUE(peer.Silent(50));
  // A late answer to the abandoned call is dropped; the transport goes on.
  peer.SendLine(R"({"jsonrpc":"2.0","id":"1","result":{}})");
  AsyncCall next(t, "m");
  EXPECT_EQ(peer.ReadLine(), R"({"jsonrpc":"2.0","id":"2","method":"m"})");
  peer.SendLine(R"({"jsonrpc":"2.0","id":"2","result":3})");
  EXPECT_EQ(next.Get().value(), "3");
}

// Close with a call pending returns ErrEOF, fails that call with ErrEOF and closes the peer's
// input, which the peer reads as "<eof>"; any later Call then fails.
TEST(AcpTransport, CloseEndsPendingCallsAndThePeersInput) {
  Peer peer;
  auto t = peer.MakeTransport();
  AsyncCall call(t, "session/prompt");
  peer.ReadLine();
  auto st = t->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), process::ErrEOF));  // a clean close
  auto r = call.Get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(runtime::Is(r.error(), process::ErrEOF));
  EXPECT_EQ(peer.ReadLine(), "<eof>");
  r = t->Call(runtime::Background(), "later", std::nullopt);
  ASSERT_FALSE(r.has_value());
}

// Dropping the last reference returns while the read loop is still blocked on an open pipe, and
// the peer sees its input end.
TEST(AcpTransport, DestructionDoesNotWaitForAPeerThatKeepsItsOutputOpen) {
  Peer peer;
  auto t = peer.MakeTransport();
  t.reset();  // the read loop is blocked on a pipe that stays open
  EXPECT_EQ(peer.ReadLine(), "<eof>");
}

}  // namespace
}  // namespace wexlam::acp
