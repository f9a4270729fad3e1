// The real agent against the real development relay on loopback: phone
// coding sessions, proxy and SOCKS5 bridges, injected tunnel faults, pings,
// a refused agent version and a stop while reconnecting.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/agent_runner.h"
#include "tests/support/eventually.h"
#include "tests/support/tcp_peer.h"

namespace wexlam::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::unique_ptr<AgentFixture> StartSystem(AgentFixture::Options options) {
  std::string error;
  auto fx = AgentFixture::Start(std::move(options), &error);
  if (!fx) ADD_FAILURE() << "the system did not start: " << error;
  return fx;
}

// JSON-RPC over one WebSocket: numbered requests, and reading until a
// message matches.
class Rpc {
 public:
  explicit Rpc(std::unique_ptr<WsClient> ws) : ws_(std::move(ws)) {}
  bool Connected() const { return ws_ != nullptr; }
  WsClient& Socket() { return *ws_; }

  int Send(const std::string& method, const std::string& params = "{}") {
    const int id = ++nextID_;
    EXPECT_TRUE(ws_->SendText(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                              R"(,"method":"wexlam.dev.agent.v1.)" + method + R"(","params":)" + params + "}"));
    return id;
  }

  // Messages up to and including the first that `done` accepts; fewer when
  // a read fails or times out (the caller's checks then fail).
  std::vector<json::object> ReadUntil(const std::function<bool(const json::object&)>& done,
                                      std::chrono::milliseconds timeout = 15s) {
    std::vector<json::object> out;
    while (auto text = ws_->Read(timeout)) {
      out.push_back(json::parse(*text).as_object());
      if (done(out.back())) return out;
    }
    return out;
  }

  json::object Call(const std::string& method, const std::string& params = "{}") {
    const int id = Send(method, params);
    auto msgs = ReadUntil([id](const json::object& m) { return IsAnswer(m, id); });
    if (msgs.empty() || !IsAnswer(msgs.back(), id)) {
      ADD_FAILURE() << "no answer to " << method;
      return {};
    }
    return msgs.back();
  }

  static bool IsAnswer(const json::object& m, int id) { return m.contains("id") && m.at("id") == id; }

 private:
  std::unique_ptr<WsClient> ws_;
  int nextID_ = 0;
};

bool IsPromptDelta(const json::object& m) { return m.contains("method") && m.at("method") == "wexlam/promptDelta"; }

bool IsFinal(const json::object& m, const std::string& requestID) {
  if (!IsPromptDelta(m)) return false;
  const auto& p = m.at("params").as_object();
  return p.at("requestId") == requestID.c_str() && p.contains("responseType") && p.at("responseType") == "FINAL";
}

// The agent's terminal tab announces itself and its shell's prompt to every
// session; that traffic is not what these tests look at.
bool IsTerminalTraffic(const json::object& m) {
  return (m.contains("type") && m.at("type") == "terminal_output") ||
         (m.contains("method") && m.at("method") == "wexlam/terminalState");
}

// The prompt notifications in `msgs` as "P:<chunk>", "T" or "F"; one of
// another request shows as "other:<request id>", an answer with id
// `answerID` as "A" (or "A:<error>").
std::vector<std::string> PromptTrace(const std::vector<json::object>& msgs, const std::string& requestID,
                                     int answerID = -1) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (Rpc::IsAnswer(m, answerID)) {
      out.push_back(m.contains("result") ? "A" : "A:" + json::serialize(m));
      continue;
    }
    if (IsTerminalTraffic(m)) continue;
    if (!IsPromptDelta(m)) {
      out.push_back("unexpected:" + json::serialize(m));
      continue;
    }
    const auto& p = m.at("params").as_object();
    if (p.at("requestId") != requestID.c_str()) {
      out.push_back("other:" + std::string(p.at("requestId").as_string()));
      continue;
    }
    const std::string type = p.contains("responseType") ? std::string(p.at("responseType").as_string()) : "PARTIAL";
    if (type == "PARTIAL") out.push_back("P:" + std::string(p.at("contentChunk").as_string()));
    if (type == "THINKING") out.push_back("T");
    if (type == "FINAL") out.push_back(p.contains("error") ? "F:" + json::serialize(p.at("error")) : "F");
  }
  return out;
}

const std::vector<std::string> kDeltasTrace{"P:Hel", "P:lo", "P: world", "F"};

// Runs one "deltas" prompt from `sender` and checks that every phone in
// `phones` (the sender first) sees its notifications exactly once, in
// order, and nothing else; the sender also gets its answer.
void ExpectPromptSeenByAll(std::vector<Rpc*> phones, const std::string& requestID) {
  Rpc& sender = *phones.front();
  const int id = sender.Send("PromptService/SendPrompt", R"({"request_id":")" + requestID + R"(","prompt":"deltas"})");
  for (size_t i = 0; i < phones.size(); ++i) {
    bool final = false;
    bool answered = i != 0;
    auto msgs = phones[i]->ReadUntil([&](const json::object& m) {
      final = final || IsFinal(m, requestID);
      answered = answered || Rpc::IsAnswer(m, id);
      return final && answered;
    });
    auto trace = PromptTrace(msgs, requestID, i == 0 ? id : -1);
    if (i == 0) {
      // The answer is not ordered against the notifications.
      EXPECT_EQ(std::erase(trace, "A"), 1u) << "phone 0, " << requestID;
    }
    EXPECT_EQ(trace, kDeltasTrace) << "phone " << i << ", " << requestID;
  }
}

// Sends `count` requests that each create a directory of their own,
// without waiting in between, and checks that the answers come back in
// order, each once and each a success (a request executed twice would
// answer "file exists" the second time). A final request shows that
// nothing more was waiting behind them.
void ExpectNumberedRequestsAnsweredOnce(Rpc& phone, const std::string& workspace, int count) {
  std::vector<int> ids;
  for (int i = 1; i <= count; ++i) ids.push_back(phone.Send("WorkspaceService/CreateDirectory", R"({"path":"n)" + std::to_string(i) + R"("})"));
  auto msgs = phone.ReadUntil([&](const json::object& m) { return Rpc::IsAnswer(m, ids.back()); }, 60s);
  std::vector<std::string> got;
  for (const auto& m : msgs) {
    if (IsTerminalTraffic(m)) continue;
    got.push_back(m.contains("id") ? std::to_string(m.at("id").as_int64()) + (m.contains("result") ? "" : " " + json::serialize(m.at("error")))
                                   : json::serialize(m));
  }
  std::vector<std::string> want;
  for (int id : ids) want.push_back(std::to_string(id));
  EXPECT_EQ(got, want);
  auto last = phone.Call("WorkspaceService/GetWorkingDirectory");
  EXPECT_TRUE(last.contains("result")) << json::serialize(last);
  std::vector<int> missing;
  for (int i = 1; i <= count; ++i) {
    if (!std::filesystem::is_directory(workspace + "/n" + std::to_string(i))) missing.push_back(i);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " directories not made, the first n" << missing.front();
}

// A connection through an "s:" bridge: the agent's SOCKS5 server, reached
// inside the relayed stream, connects it to 127.0.0.1:targetPort. Null
// when the greeting or the CONNECT is refused.
std::unique_ptr<TcpConn> ConnectThroughSocksBridge(int bridgePort, int targetPort) {
  auto conn = TcpConn::Connect(bridgePort);
  if (!conn) return nullptr;
  std::string hello{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  hello += static_cast<char>(targetPort >> 8);
  hello += static_cast<char>(targetPort & 0xff);
  if (!conn->WriteAll(hello)) return nullptr;
  auto reply = conn->ReadExactly(12, 15s);
  if (!reply || reply->substr(0, 4) != std::string{5, 0, 5, 0}) {
    ADD_FAILURE() << "SOCKS5 refused: " << (reply ? *reply : "no reply");
    return nullptr;
  }
  return conn;
}

TEST(RelayE2ETest, PhoneRequestsAreAnsweredThroughTheTunnel) {
  auto fx = StartSystem({.waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());

  auto wd = phone.Call("WorkspaceService/GetWorkingDirectory");
  ASSERT_TRUE(wd.contains("result")) << json::serialize(wd);
  EXPECT_EQ(wd.at("result").at("path").as_string(), fx->Workspace());
  EXPECT_TRUE(phone.Socket().LastWasText());

  auto unknown = phone.Call("WorkspaceService/NoSuchMethod");
  ASSERT_TRUE(unknown.contains("error")) << json::serialize(unknown);
  EXPECT_EQ(unknown.at("error").at("code").as_int64(), -32601);

  // Requests of one session are handled in order, also when they arrive
  // together.
  ExpectNumberedRequestsAnsweredOnce(phone, fx->Workspace(), 20);
}

TEST(RelayE2ETest, PromptNotificationsReachEveryPhoneSession) {
  auto fx = StartSystem({.waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc a(fx->ConnectPhone());
  Rpc b(fx->ConnectPhone());
  ASSERT_TRUE(a.Connected() && b.Connected());
  // Both sessions are open on the agent before the prompt starts.
  ASSERT_TRUE(b.Call("WorkspaceService/GetWorkingDirectory").contains("result"));
  ASSERT_TRUE(a.Call("WorkspaceService/GetWorkingDirectory").contains("result"));

  ExpectPromptSeenByAll({&a, &b}, "n1");
  ExpectPromptSeenByAll({&b, &a}, "n2");
}

// The coding sessions outlive the tunnel connections: with the tunnel
// dropped twice while prompts stream their notifications, both phones
// still see every notification of every prompt once, in order.
TEST(RelayE2ETest, NotificationsSurviveTunnelDropsForEverySession) {
  auto fx = StartSystem({.devserverArgs = {"--fault-drop-after", "6", "--fault-drop-limit", "2"}, .waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc a(fx->ConnectPhone());
  Rpc b(fx->ConnectPhone());
  ASSERT_TRUE(a.Connected() && b.Connected());
  for (int i = 1; i <= 10 && !::testing::Test::HasFailure(); ++i) {
    ExpectPromptSeenByAll({i % 2 == 1 ? &a : &b, i % 2 == 1 ? &b : &a}, "d" + std::to_string(i));
  }
  // Every prompt request is a relay frame, so both drops have happened.
  EXPECT_TRUE(fx->WaitForHandshakes(3)) << fx->AgentLog();
}

// A request for a page the agent does not have, through the "p:" bridge:
// the agent's own HTTP server answers 404.
void ExpectProxied404(AgentFixture& fx) {
  auto conn = TcpConn::Connect(fx.BridgePort(0));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteAll("GET /no-such-page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  std::string partial;
  auto answer = conn->ReadToEnd(15s, &partial);
  ASSERT_TRUE(answer) << "no end of stream; got: " << partial << fx.AgentLog();
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 404")) << *answer;
  EXPECT_NE(answer->find("404 page not found"), std::string::npos) << *answer;
}

TEST(RelayE2ETest, ProxySessionReachesTheAgentsOwnHttpServer) {
  auto fx = StartSystem({.bridges = "p", .waitForRelay = true});
  ASSERT_TRUE(fx);

  ExpectProxied404(*fx);

  // The agent's /ws route through the same kind of session.
  Rpc viaProxy(WsClient::Connect(fx->BridgePort(0), "/ws"));
  ASSERT_TRUE(viaProxy.Connected());
  auto wd = viaProxy.Call("WorkspaceService/GetWorkingDirectory");
  ASSERT_TRUE(wd.contains("result")) << json::serialize(wd);
  EXPECT_EQ(wd.at("result").at("path").as_string(), fx->Workspace());
}

TEST(RelayE2ETest, ProxySessionsReachThePortTheSystemChose) {
  // Port 0: the agent's HTTP server listens where the system puts it, and
  // proxy sessions follow it there.
  auto fx = StartSystem({.bridges = "p", .env = {{"WEXLAMDEV_PORT", "0"}}, .connectLocal = false, .waitForRelay = true});
  ASSERT_TRUE(fx);
  ExpectProxied404(*fx);
}

// What the far end saw of one connection.
struct FarEnd {
  std::mutex mu;
  std::string received;  // guarded by mu
  runtime::Signal sawEnd;
};

TEST(RelayE2ETest, StreamSessionCarriesMegabytesBothWaysByteExact) {
  FarEnd far;
  // Echoes every chunk; at the end of the client's stream it says how much
  // it got and closes.
  auto farEnd = TcpListener::Start(0, [&far](TcpConn& c) {
    for (;;) {
      auto chunk = c.ReadSome(64 * 1024, 60s);
      if (!chunk || chunk->empty()) break;
      {
        std::lock_guard lock(far.mu);
        far.received += *chunk;
      }
      if (!c.WriteAll(*chunk)) return;
    }
    far.sawEnd.Fire();
  });
  ASSERT_TRUE(farEnd);
  auto fx = StartSystem({.bridges = "s", .waitForRelay = true});
  ASSERT_TRUE(fx);

  const std::string payload = PatternBytes(6 << 20, 17);
  auto conn = ConnectThroughSocksBridge(fx->BridgePort(0), farEnd->Port());
  ASSERT_TRUE(conn);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // Uneven pieces, so frame boundaries fall anywhere.
    for (size_t at = 0, step = 1; at < payload.size(); at += step, step = step * 7 % 100003 + 1) {
      if (!conn->WriteAll(std::string_view(payload).substr(at, step))) return;
    }
    written = true;
  });
  auto echoed = conn->ReadExactly(payload.size(), 120s);
  writer.join();
  ASSERT_TRUE(written);
  ASSERT_TRUE(echoed) << "the echo stalled";
  EXPECT_TRUE(*echoed == payload) << "the echo differs from what was sent";

  // The client's half-close reaches the far end after every byte.
  conn->ShutdownWrite();
  ASSERT_TRUE(far.sawEnd.WaitFor(15s)) << "the far end never saw the end of the stream";
  std::lock_guard lock(far.mu);
  EXPECT_EQ(far.received.size(), payload.size());
  EXPECT_TRUE(far.received == payload) << "the far end got other bytes";
}

TEST(RelayE2ETest, StreamSessionAnswerAfterTheClientsHalfCloseComesBack) {
  FarEnd far;
  // Takes everything up to the end of the client's stream, then answers
  // with how much it got.
  auto farEnd = TcpListener::Start(0, [&far](TcpConn& c) {
    std::string partial;
    auto all = c.ReadToEnd(60s, &partial);
    if (!all) return;
    {
      std::lock_guard lock(far.mu);
      far.received = *all;
    }
    far.sawEnd.Fire();
    c.WriteAll("got " + std::to_string(all->size()) + " bytes\n");
  });
  ASSERT_TRUE(farEnd);
  auto fx = StartSystem({.bridges = "s", .waitForRelay = true});
  ASSERT_TRUE(fx);

  const std::string payload = PatternBytes(3 << 20, 5);
  auto conn = ConnectThroughSocksBridge(fx->BridgePort(0), farEnd->Port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteAll(payload));
  conn->ShutdownWrite();
  ASSERT_TRUE(far.sawEnd.WaitFor(30s)) << "the far end never saw the end of the stream";
  {
    std::lock_guard lock(far.mu);
    EXPECT_TRUE(far.received == payload) << "the far end got " << far.received.size() << " other bytes";
  }
  std::string partial;
  auto answer = conn->ReadToEnd(30s, &partial);
  ASSERT_TRUE(answer) << "no end of stream; got: " << partial;
  EXPECT_EQ(*answer, "got " + std::to_string(payload.size()) + " bytes\n");
}

TEST(RelayE2ETest, DroppedTunnelLosesAndRepeatsNothing) {
  auto fx = StartSystem({.devserverArgs = {"--fault-drop-after", "25", "--fault-drop-limit", "3"}, .waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());
  ExpectNumberedRequestsAnsweredOnce(phone, fx->Workspace(), 120);
  // Each request is a relay frame: all three drops happened, and the agent
  // came back after each.
  EXPECT_TRUE(fx->WaitForHandshakes(4)) << fx->AgentLog();
  EXPECT_GE(fx->AgentLogCount("relay tunnel disconnected"), 3);
}

TEST(RelayE2ETest, DuplicatedAndReplayedFramesAreProcessedOnce) {
  auto fx = StartSystem({.devserverArgs = {"--fault-duplicate-every", "3", "--fault-replay-every", "7"},
                         .env = {{"WEXLAMDEV_LOG_LEVEL", "debug"}},
                         .waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());
  ExpectNumberedRequestsAnsweredOnce(phone, fx->Workspace(), 60);
  Rpc other(fx->ConnectPhone());
  ASSERT_TRUE(other.Connected());
  ExpectPromptSeenByAll({&phone, &other}, "dup1");
  EXPECT_EQ(fx->AgentLogCount("relay handshake completed"), 1);
  // The faults really reached the agent.
  EXPECT_GT(fx->AgentLogCount("skipping duplicate replayed relay frame"), 10);
}

TEST(RelayE2ETest, PingsKeepAnIdleTunnelOpen) {
  // The relay drops an agent silent for three intervals (1.2 s here).
  auto fx = StartSystem(
      {.devserverArgs = {"--ping-interval", "0.4"}, .env = {{"WEXLAMDEV_LOG_LEVEL", "debug"}}, .waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());
  ASSERT_TRUE(phone.Call("WorkspaceService/GetWorkingDirectory").contains("result"));

  // The idle period itself: ten ping intervals with no traffic at all.
  std::this_thread::sleep_for(4s);

  EXPECT_TRUE(phone.Call("WorkspaceService/GetWorkingDirectory").contains("result"));
  EXPECT_EQ(fx->AgentLogCount("relay handshake completed"), 1) << fx->AgentLog();
  EXPECT_EQ(fx->DevServerLog().find("agent tunnel silent"), std::string::npos) << fx->DevServerLog();
  // What kept it open: the agent's acks answering the pings.
  std::istringstream log(fx->AgentLog());
  int acks = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(R"("msg":"sending relay frame")") != std::string::npos &&
        line.find(R"("type":"ack")") != std::string::npos) {
      ++acks;
    }
  }
  EXPECT_GE(acks, 5);
}

TEST(RelayE2ETest, UpgradeRequiredEndsTheAgentWithTheServersText) {
  const std::string text = "agent v0.0.1 is no longer supported; please upgrade";
  auto fx = StartSystem({.devserverArgs = {"--fault-upgrade-required", text}, .connectLocal = false});
  ASSERT_TRUE(fx);
  auto exit = fx->WaitAgent(30s);
  EXPECT_EQ(exit.status, 1) << exit.err;
  EXPECT_NE(exit.err.find("Error: DEPRECATED: " + text + "\n"), std::string::npos) << exit.err;
  EXPECT_EQ(fx->AgentLogCount("agent version deprecated"), 1) << fx->AgentLog();
}

TEST(RelayE2ETest, StopSignalWhileWaitingToReconnectEndsTheAgentPromptly) {
  auto fx = StartSystem({.waitForRelay = true});
  ASSERT_TRUE(fx);
  fx->CloseLocal();
  fx->StopDevServer();
  // The lost tunnel and three refused dials: the agent now waits 8 s
  // before its next attempt.
  ASSERT_TRUE(fx->WaitForAgentLog("relay tunnel disconnected", 4)) << fx->AgentLog();

  // Well within that wait.
  auto exit = fx->StopAgent(SIGTERM, 5s);
  EXPECT_EQ(exit.status, 0) << exit.err;
  EXPECT_NE(exit.out.find("Received signal terminated, shutting down..."), std::string::npos) << exit.out;
  EXPECT_NE(exit.out.find("Agent stopped.\n"), std::string::npos) << exit.out;
}

// An answer larger than one frame fails that request with a JSON-RPC error;
// the tunnel stays up and the other phones carry on. (A huge ReadFile is
// refused by the file size cap before it gets there; a diff of a large
// untracked file is not.) A large message from a phone (beyond the relay's
// window) moves at once, without waiting for the relay's idle ping.
TEST(RelayE2ETest, OversizedAnswerFailsOnlyItsRequestAndLargeWritesMoveAtOnce) {
  auto fx = StartSystem({.devserverArgs = {"--ping-interval", "60"},
                         .prepareWorkspace =
                             [](const std::string& ws) {
                               std::ofstream(ws + "/big.txt") << std::string(size_t{40} << 20, 'a') << "\n";
                               ASSERT_EQ(std::system(("git init -q " + ws).c_str()), 0);
                             },
                         .waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc a(fx->ConnectPhone());
  Rpc b(fx->ConnectPhone());
  ASSERT_TRUE(a.Connected() && b.Connected());
  ASSERT_TRUE(b.Call("WorkspaceService/GetWorkingDirectory").contains("result"));

  const struct {
    const char* method;
    const char* params;
    const char* says;
  } cases[] = {
      {"WorkspaceService/ReadFile", R"({"path":"big.txt"})", "file too large"},
      {"GitService/GetGitDiff", "{}", "message too large for the relay"},
  };
  for (const auto& c : cases) {
    const int id = a.Send(c.method, c.params);
    auto msgs = a.ReadUntil([id](const json::object& m) { return Rpc::IsAnswer(m, id); }, 120s);
    ASSERT_FALSE(msgs.empty()) << c.method;
    const auto& answer = msgs.back();
    ASSERT_TRUE(answer.contains("error")) << json::serialize(answer).substr(0, 300);
    EXPECT_EQ(answer.at("error").at("code").as_int64(), -32603);
    EXPECT_NE(std::string(answer.at("error").at("message").as_string()).find(c.says), std::string::npos)
        << json::serialize(answer);
  }
  EXPECT_TRUE(b.Call("WorkspaceService/GetWorkingDirectory").contains("result"));
  EXPECT_TRUE(a.Call("WorkspaceService/GetWorkingDirectory").contains("result"));

  // 10 MB in one message: more than the relay's window, answered well
  // within the 60 s between idle pings.
  const std::string content(10'000'000, 'w');
  auto wrote = b.Call("WorkspaceService/WriteFile", R"({"path":"written.txt","content":")" + content + R"("})");
  EXPECT_TRUE(wrote.contains("result")) << json::serialize(wrote).substr(0, 300);
  EXPECT_EQ(std::filesystem::file_size(fx->Workspace() + "/written.txt"), content.size());
  EXPECT_EQ(fx->AgentLogCount("relay handshake completed"), 1) << "the tunnel was dropped";
}

// An agent that asks an HTTPS server over plain HTTP gets no answer to its
// token check: it says that the check failed, not that the token may have
// expired.
TEST(RelayE2ETest, TokenCheckWithoutAnAnswerIsNotBlamedOnTheToken) {
  TempDir certDir;
  const TestCerts certs = TestCerts::Generate(certDir.path());
  auto fx = StartSystem({.devserverArgs = {"--tls-cert", certs.serverCert, "--tls-key", certs.serverKey},
                         .connectLocal = false});
  ASSERT_TRUE(fx);
  auto exit = fx->WaitAgent(30s);
  EXPECT_EQ(exit.status, 1) << exit.err;
  EXPECT_NE(exit.err.find("Error: token verification failed: "), std::string::npos) << exit.err;
  EXPECT_EQ(exit.err.find("may have expired"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("The token was not rejected: the check itself failed."), std::string::npos) << exit.err;
}

// Over HTTPS and WSS with the development server's own certificate, which
// the agent trusts through WEXLAMDEV_CA_CERT: the token check at start, the
// tunnel, and a session's round trip through it; login over HTTPS with and
// without the CA.
TEST(RelayE2ETest, TheWholePathWorksOverTls) {
  auto fx = StartSystem({.bridges = "p", .waitForRelay = true, .tls = true});
  ASSERT_TRUE(fx);
  ASSERT_TRUE(fx->DevServerURL().starts_with("https://")) << fx->DevServerURL();
  const std::string port = std::to_string(fx->DevServerPort());
  EXPECT_NE(fx->AgentLog().find("\"url\":\"wss://127.0.0.1:" + port + "/relay/agent?"), std::string::npos)
      << fx->AgentLog();

  // The agent's /ws through a proxy session carried by the TLS tunnel.
  Rpc viaTunnel(WsClient::Connect(fx->BridgePort(0), "/ws"));
  ASSERT_TRUE(viaTunnel.Connected());
  auto wd = viaTunnel.Call("WorkspaceService/GetWorkingDirectory");
  ASSERT_TRUE(wd.contains("result")) << json::serialize(wd);
  EXPECT_EQ(wd.at("result").at("path").as_string(), fx->Workspace());

  TempDir home;
  auto env = PrivateEnv(home.path(), fx->DevServerURL());
  std::filesystem::create_directories(home.path() + "/home");
  auto untrusted = RunProgram({AgentBinary(), "login", "-t", fx->Token()}, env, "", home.path());
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_NE(untrusted.err.find("SECURITY: A TLS certificate error was detected."), std::string::npos)
      << untrusted.err;
  env["WEXLAMDEV_CA_CERT"] = fx->CACert();
  auto login = RunProgram({AgentBinary(), "login", "-t", fx->Token()}, env, "", home.path());
  EXPECT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.out, "Verifying token...\nSuccessfully logged in as \"dev@localhost\"!\n");
}

// A phone that comes back with the session id it kept resumes: it gets
// what came after it left, not every queued notification again.
TEST(RelayE2ETest, PhoneReturningWithItsSessionIDResumesWithoutRepeats) {
  auto fx = StartSystem({.waitForRelay = true});
  ASSERT_TRUE(fx);
  const std::string sid(32, '7');
  {
    Rpc phone(fx->ConnectPhoneWithSession(sid));
    ASSERT_TRUE(phone.Connected());
    ExpectPromptSeenByAll({&phone}, "r1");
  }
  // Gone: the relay tells the agent, which ends that session. Another
  // phone runs a prompt meanwhile.
  Rpc other(fx->ConnectPhone());
  ASSERT_TRUE(other.Connected());
  ExpectPromptSeenByAll({&other}, "r2");

  Rpc back(fx->ConnectPhoneWithSession(sid));
  ASSERT_TRUE(back.Connected());
  // What it missed (r2) comes, and nothing of r1: a fresh session would get
  // r1 again first.
  const int id = back.Send("WorkspaceService/GetWorkingDirectory");
  bool final = false, answered = false;
  auto msgs = back.ReadUntil([&](const json::object& m) {
    final = final || IsFinal(m, "r2");
    answered = answered || Rpc::IsAnswer(m, id);
    return final && answered;
  });
  auto trace = PromptTrace(msgs, "r2", id);
  EXPECT_EQ(std::erase(trace, "A"), 1u);
  EXPECT_EQ(trace, kDeltasTrace);
}

// ---- Soak: the tunnel dropped again and again while data moves.

// A memory figure of /proc/PID/status ("VmHWM:", "RssAnon:", ...) in KiB;
// 0 when unknown.
long StatusKiB(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// The peak resident memory of a process.
long PeakMemoryKiB(int pid) { return StatusKiB(pid, "VmHWM:"); }

// Runs a "chunks N" prompt from `phone` and reads its notifications (with
// `pause` after each message, a phone that reads slowly) until the FINAL
// one; what came is checked to be c1 .. cN once each, in order.
void ExpectEveryChunkOnceInOrder(Rpc& phone, const std::string& requestID, int n,
                                 std::chrono::milliseconds pause = 0ms) {
  const int id = phone.Send("PromptService/SendPrompt",
                            R"({"request_id":")" + requestID + R"(","prompt":"chunks )" + std::to_string(n) + R"("})");
  std::string text;
  bool final = false, answered = false;
  phone.ReadUntil(
      [&](const json::object& m) {
        if (pause > 0ms) std::this_thread::sleep_for(pause);
        answered = answered || Rpc::IsAnswer(m, id);
        if (IsPromptDelta(m)) {
          const auto& p = m.at("params").as_object();
          if (p.at("requestId") == requestID.c_str() && p.contains("contentChunk")) {
            text += std::string(p.at("contentChunk").as_string());
          }
          final = final || IsFinal(m, requestID);
        }
        return final && answered;
      },
      120s);
  ASSERT_TRUE(final && answered) << "the prompt did not finish; " << text.size() << " bytes of chunks";
  std::string want;
  for (int i = 1; i <= n; ++i) want += "c" + std::to_string(i) + " ";
  if (text != want) {
    size_t at = 0;
    while (at < text.size() && at < want.size() && text[at] == want[at]) ++at;
    FAIL() << "chunks differ from byte " << at << ": got \"" << text.substr(at > 20 ? at - 20 : 0, 80)
           << "\", want \"" << want.substr(at > 20 ? at - 20 : 0, 80) << "\"";
  }
}

// For a relay that drops the tunnel for good: the agent reconnects within
// 20 to 200 ms instead of its usual 1 s doubling to 16 s (which it never
// resets), so that what a test waits for is not a reconnect delay that has
// grown to 16 s by the fifth drop.
std::map<std::string, std::string> QuickReconnects() {
  return {{"WEXLAMDEV_TEST_RELAY_RETRY_FIRST_MS", "20"}, {"WEXLAMDEV_TEST_RELAY_RETRY_MAX_MS", "200"}};
}

// Threads and open descriptors of a process, for the soak's report.
std::string ProcessCounts(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string threads;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) threads = std::string(runtime::TrimSpace(line.substr(8)));
  }
  size_t fds = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  return "threads " + threads + ", descriptors " + std::to_string(fds);
}

// A running digest (FNV-1a, 64 bits) with the byte count.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  uint64_t bytes = 0;
  void Add(std::string_view d) {
    for (unsigned char c : d) h = (h ^ c) * 1099511628211ull;
    bytes += d.size();
  }
  bool operator==(const Digest&) const = default;
};

// With the tunnel dropped every few dozen relay frames, one stream session
// moves 64 MiB each way while a coding session receives a long run of
// numbered notifications: nothing lost, nothing duplicated, in order.
TEST(RelaySoakTest, StreamAndNotificationsSurviveRepeatedTunnelDrops) {
  constexpr size_t kBytes = size_t{64} << 20;
  std::mutex farMu;
  Digest farGot;  // guarded by farMu
  auto farEnd = TcpListener::Start(0, [&](TcpConn& c) {
    for (;;) {
      auto chunk = c.ReadSome(256 * 1024, 120s);
      if (!chunk || chunk->empty()) break;
      {
        std::lock_guard lock(farMu);
        farGot.Add(*chunk);
      }
      if (!c.WriteAll(*chunk)) return;
    }
  });
  ASSERT_TRUE(farEnd);
  auto fx = StartSystem({.devserverArgs = {"--fault-drop-after", "100", "--fault-drop-limit", "0"},
                         .bridges = "s",
                         .env = QuickReconnects(),
                         .waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());
  ASSERT_TRUE(phone.Call("WorkspaceService/GetWorkingDirectory").contains("result"));
  const std::string before = ProcessCounts(fx->AgentPid());

  const std::string payload = PatternBytes(kBytes, 23);
  Digest sent;
  sent.Add(payload);
  auto conn = ConnectThroughSocksBridge(fx->BridgePort(0), farEnd->Port());
  ASSERT_TRUE(conn);
  std::thread writer([&] {
    for (size_t at = 0; at < payload.size(); at += 100000) {
      if (!conn->WriteAll(std::string_view(payload).substr(at, 100000))) return;
    }
  });
  Digest echoed;
  std::thread reader([&] {
    while (echoed.bytes < kBytes) {
      auto chunk = conn->ReadSome(256 * 1024, 120s);
      if (!chunk || chunk->empty()) return;
      echoed.Add(*chunk);
    }
  });
  ExpectEveryChunkOnceInOrder(phone, "soak1", 3000);
  writer.join();
  reader.join();
  EXPECT_EQ(echoed.bytes, kBytes);
  EXPECT_TRUE(echoed == sent) << "the echo differs from what was sent";
  {
    std::lock_guard lock(farMu);
    EXPECT_TRUE(farGot == sent) << "the far end got " << farGot.bytes << " other bytes";
  }
  // Later requests are still answered once.
  ExpectNumberedRequestsAnsweredOnce(phone, fx->Workspace(), 20);
  EXPECT_GE(fx->AgentLogCount("relay handshake completed"), 4) << "the tunnel was not dropped as meant";
  conn.reset();
  std::this_thread::sleep_for(1s);  // the stream session's threads end
  std::cout << "agent: " << fx->AgentLogCount("relay handshake completed") - 1 << " tunnel drops; before: " << before
            << "; after: " << ProcessCounts(fx->AgentPid()) << "; peak resident memory "
            << PeakMemoryKiB(fx->AgentPid()) / 1024 << " MiB\n";
}

// The same drops, with a phone that reads slowly: flow control holds the
// agent's memory bounded, and still every chunk arrives once, in order.
TEST(RelaySoakTest, SlowPhoneGetsEveryChunkWithBoundedMemory) {
  auto fx = StartSystem(
      {.devserverArgs = {"--fault-drop-after", "12", "--fault-drop-limit", "0"}, .env = QuickReconnects(), .waitForRelay = true});
  ASSERT_TRUE(fx);
  Rpc phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());
  ASSERT_TRUE(phone.Call("WorkspaceService/GetWorkingDirectory").contains("result"));
  ExpectEveryChunkOnceInOrder(phone, "slow1", 4000, 3ms);
  ExpectNumberedRequestsAnsweredOnce(phone, fx->Workspace(), 10);
  EXPECT_GE(fx->AgentLogCount("relay handshake completed"), 3) << "the tunnel was not dropped as meant";
  const long peak = PeakMemoryKiB(fx->AgentPid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 200 * 1024) << "peak resident memory " << peak << " KiB";
  std::cout << "agent peak resident memory with a slow phone: " << peak / 1024 << " MiB\n";
}


// ---- The long run for the report (bench/relay_drop_soak.sh), not part of
// the test command: it runs only when WEXLAM_SOAK_DROPS names the number of
// tunnel drops to reach.

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Current resident memory, and how much of it is the process's own
// (anonymous: heap, stacks) rather than pages of its program and libraries
// (file: they grow as more code runs and are shared and reclaimable).
std::string ResidentMemory(int pid) {
  return fmt::format("resident {} MiB (anonymous {}, file {})", StatusKiB(pid, "VmRSS:") / 1024,
                     StatusKiB(pid, "RssAnon:") / 1024, StatusKiB(pid, "RssFile:") / 1024);
}

// With the tunnel dropped after every few relay frames and the agent
// reconnecting after a few milliseconds, a stream session echoes data
// without pause and a coding session runs one chunked prompt after another
// until the agent has reconnected WEXLAM_SOAK_DROPS times. Then: every byte
// echoed once and in order (digests), every chunk once and in order, later
// requests answered once, and the agent's memory, threads and descriptors
// before and after.
TEST(RelaySoakTest, LongRunReport) {
  const int targetDrops = EnvInt("WEXLAM_SOAK_DROPS", 0);
  if (targetDrops <= 0) GTEST_SKIP() << "a long run for bench/relay_drop_soak.sh (WEXLAM_SOAK_DROPS)";
  // A tunnel must live long enough for the agent's replay to get through
  // (a relay that closes right after its handshake lets nothing through, and
  // nothing moves): the relay drops it after this many frames of its own,
  // and the stream's pace sets how soon that is.
  const std::string dropAfter = std::to_string(EnvInt("WEXLAM_SOAK_DROP_AFTER", 40));
  const auto writePause = std::chrono::milliseconds(EnvInt("WEXLAM_SOAK_WRITE_PAUSE_MS", 4));
  const int chunksPerPrompt = EnvInt("WEXLAM_SOAK_CHUNKS", 300);
  // The chat keeps every prompt's transcript in memory (and writes all of
  // it on each change), so its memory grows with the prompts; resetting it
  // every so many prompts leaves what the drops themselves cost.
  const int resetChatEvery = EnvInt("WEXLAM_SOAK_RESET_CHAT_EVERY", 0);
  constexpr size_t kBlock = 16 * 1024;

  std::mutex farMu;
  Digest farGot;  // guarded by farMu
  auto farEnd = TcpListener::Start(0, [&](TcpConn& c) {
    for (;;) {
      auto chunk = c.ReadSome(256 * 1024, 120s);
      if (!chunk || chunk->empty()) break;
      {
        std::lock_guard lock(farMu);
        farGot.Add(*chunk);
      }
      if (!c.WriteAll(*chunk)) return;
    }
  });
  ASSERT_TRUE(farEnd);
  auto fx = StartSystem({.devserverArgs = {"--fault-drop-after", dropAfter, "--fault-drop-limit", "0"},
                         .bridges = "s",
                         .env = {{"WEXLAMDEV_TEST_RELAY_RETRY_FIRST_MS", "2"},
                                 {"WEXLAMDEV_TEST_RELAY_RETRY_MAX_MS", "20"}},
                         .connectLocal = false,
                         .waitForRelay = true});
  ASSERT_TRUE(fx);
  const int pid = fx->AgentPid();
  Rpc phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());
  ASSERT_TRUE(phone.Call("WorkspaceService/GetWorkingDirectory").contains("result"));
  const std::string countsBefore = ProcessCounts(pid);
  const std::string memoryBefore = ResidentMemory(pid);
  const int handshakesBefore = fx->AgentLogCount("relay handshake completed");
  const auto started = std::chrono::steady_clock::now();

  auto conn = ConnectThroughSocksBridge(fx->BridgePort(0), farEnd->Port());
  ASSERT_TRUE(conn);
  std::atomic<bool> stopWriting{false};
  Digest sent;  // written by the writer only, read after it is joined
  std::thread writer([&] {
    // Small pieces, so that the frames are small and the drops come often.
    for (uint32_t block = 0; !stopWriting; ++block) {
      const std::string data = PatternBytes(kBlock, block);
      if (!conn->WriteAll(data)) return;
      sent.Add(data);
      std::this_thread::sleep_for(writePause);
    }
  });
  std::mutex echoMu;
  Digest echoed;  // guarded by echoMu
  std::atomic<bool> echoEnded{false};
  std::thread reader([&] {
    for (;;) {
      auto chunk = conn->ReadSome(256 * 1024, 120s);
      if (!chunk || chunk->empty()) break;
      std::lock_guard lock(echoMu);
      echoed.Add(*chunk);
    }
    echoEnded = true;
  });

  int prompts = 0;
  int drops = 0;
  while (drops < targetDrops && !::testing::Test::HasFailure()) {
    ExpectEveryChunkOnceInOrder(phone, "long" + std::to_string(++prompts), chunksPerPrompt);
    if (resetChatEvery > 0 && prompts % resetChatEvery == 0) {
      EXPECT_TRUE(phone.Call("PromptService/ResetChatSession").contains("result"));
    }
    drops = fx->AgentLogCount("relay handshake completed") - handshakesBefore;
    std::cout << "drops " << drops << ", prompts " << prompts << ", " << ProcessCounts(pid) << ", "
              << ResidentMemory(pid) << "\n"
              << std::flush;
  }
  stopWriting = true;
  writer.join();
  // Everything written comes back before the stream is closed.
  const bool allEchoed = Eventually(
      [&] {
        std::lock_guard lock(echoMu);
        return echoed.bytes >= sent.bytes || echoEnded;
      },
      120s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  conn->ShutdownWrite();
  reader.join();
  conn.reset();
  ExpectNumberedRequestsAnsweredOnce(phone, fx->Workspace(), 20);

  bool streamIntact = false;
  {
    std::lock_guard lock(echoMu);
    std::lock_guard farLock(farMu);
    streamIntact = allEchoed && echoed == sent && farGot == sent;
    EXPECT_TRUE(allEchoed) << "echoed " << echoed.bytes << " of " << sent.bytes << " bytes";
    EXPECT_TRUE(echoed == sent) << "the echo differs from what was sent";
    EXPECT_TRUE(farGot == sent) << "the far end got " << farGot.bytes << " other bytes";
  }
  EXPECT_GE(drops, targetDrops);
  // The stream session's threads end once its connection is gone.
  const int threadsBefore = std::atoi(countsBefore.c_str() + std::string("threads ").size());
  Eventually([&] { return std::atoi(ProcessCounts(pid).c_str() + 8) <= threadsBefore; }, 10s);

  std::cout << "relay drop soak: " << drops << " tunnel drops in " << seconds << " s (drop after " << dropAfter
            << " relay frames, stream written in " << kBlock / 1024 << " KiB pieces every " << writePause.count()
            << " ms); " << prompts << " prompts of " << chunksPerPrompt << " chunks"
            << (resetChatEvery > 0 ? fmt::format(", chat reset every {} prompts", resetChatEvery) : "") << "; stream "
            << sent.bytes / (1024 * 1024) << " MiB each way\n"
            << "agent before: " << countsBefore << ", " << memoryBefore << "\n"
            << "agent after:  " << ProcessCounts(pid) << ", " << ResidentMemory(pid) << "; peak resident "
            << PeakMemoryKiB(pid) / 1024 << " MiB\n"
            << "lost or repeated: "
            << (streamIntact && !::testing::Test::HasFailure() ? "nothing" : "SEE FAILURES ABOVE") << "\n";
}

}  // namespace
}  // namespace wexlam::testing
