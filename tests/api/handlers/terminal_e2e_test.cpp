// Terminal tabs end to end: the real agent with real shells, driven by a
// phone session through the development relay and over /ws.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/runtime/base64.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/sanitizer.h"

namespace wexlam::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string Base64(const std::string& in) { return runtime::Base64Encode(in); }
std::string Unbase64(std::string_view in) { return runtime::Base64Decode(in).value_or("<not base64>"); }

// One coding session: JSON-RPC calls, terminal input frames, and the
// output frames and notifications that arrive meanwhile.
class Session {
 public:
  explicit Session(std::unique_ptr<WsClient> ws) : ws_(std::move(ws)) {}
  bool Connected() const { return ws_ != nullptr; }

  json::object Call(const std::string& method, const std::string& params = "{}") {
    const int id = ++nextID_;
    EXPECT_TRUE(ws_->SendText(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                              R"(,"method":"wexlam.dev.agent.v1.TerminalService/)" + method + R"(","params":)" +
                              params + "}"));
    json::object answer;
    EXPECT_TRUE(ReadUntil([&](const json::object& m) {
      if (m.contains("id") && m.at("id") == id) {
        answer = m;
        return true;
      }
      return false;
    })) << "no answer to " << method;
    return answer;
  }

  void Type(const std::string& sessionID, const std::string& text) {
    EXPECT_TRUE(ws_->SendText(R"({"type":"terminal_input","session_id":")" + sessionID + R"(","payload":")" +
                              Base64(text) + R"("})"));
  }

  // Reads until the output of `sessionID` contains `needle`.
  bool WaitOutput(const std::string& sessionID, const std::string& needle) {
    return ReadUntil([&](const json::object&) { return output_[sessionID].find(needle) != std::string::npos; });
  }

  // Reads messages, keeping output frames and notifications, until `done`
  // accepts one; false on a read error or time-out.
  bool ReadUntil(const std::function<bool(const json::object&)>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = ws_->Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!text) return false;
      json::object m = json::parse(*text).as_object();
      if (m.contains("type") && m.at("type") == "terminal_output") {
        output_[std::string(m.at("session_id").as_string())] += Unbase64(m.at("payload").as_string());
      } else if (m.contains("method") && m.at("method") == "wexlam/terminalState") {
        updates_.push_back(m.at("params").as_object());
      }
      if (done(m)) return true;
    }
    return false;
  }

  const std::string& Output(const std::string& sessionID) { return output_[sessionID]; }
  const std::vector<json::object>& Updates() const { return updates_; }
  WsClient& Socket() { return *ws_; }

 private:
  std::unique_ptr<WsClient> ws_;
  int nextID_ = 0;
  std::map<std::string, std::string> output_;
  std::vector<json::object> updates_;
};

std::string Str(const json::value& v) { return std::string(v.as_string()); }

int ReadPid(const std::string& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// What a phone does: through the relay, open a tab, type ls, see the
// listing live, resize, and after a restart of the agent find the tab with
// its old output and a fresh shell. No shell outlives the agent.
TEST(TerminalE2ETest, PhoneUsesATabThroughTheRelayAndFindsItAfterARestart) {
  std::string error;
  auto fx = AgentFixture::Start({.prepareWorkspace =
                                     [](const std::string& ws) { std::ofstream(ws + "/listed-file.txt") << "x"; },
                                 .env = {{"SHELL", "/bin/bash"}},
                                 .waitForRelay = true},
                                &error);
  ASSERT_NE(fx, nullptr) << error;
  Session phone(fx->ConnectPhone());
  ASSERT_TRUE(phone.Connected());

  json::object state = phone.Call("GetTerminalState");
  ASSERT_TRUE(state.contains("result")) << json::serialize(state);
  ASSERT_EQ(state.at("result").at("tabs").as_array().size(), 1u);
  EXPECT_EQ(state.at("result").at("tabs").at(0).at("title"), "Terminal 1");

  json::object opened = phone.Call("OpenTerminalTab", R"({"title":"phone","columns":90,"rows":20})");
  ASSERT_TRUE(opened.contains("result")) << json::serialize(opened);
  const json::object& tab = opened.at("result").as_object();
  const std::string tabID = Str(tab.at("id"));
  const std::string sessionID = Str(tab.at("sessionId"));
  EXPECT_EQ(tab.at("status"), "TERMINAL_TAB_STATUS_OPEN");
  EXPECT_EQ(Str(tab.at("workingDirectory")), fx->Workspace());

  phone.Type(sessionID, "ls\n");
  ASSERT_TRUE(phone.WaitOutput(sessionID, "listed-file.txt")) << phone.Output(sessionID);

  json::object resized =
      phone.Call("ResizeTerminalTab", R"({"tabId":")" + tabID + R"(","columns":120,"rows":40})");
  EXPECT_TRUE(resized.contains("result")) << json::serialize(resized);
  phone.Type(sessionID, "stty size; echo $$ > ../shell.pid; echo sized$((6*7))\n");
  ASSERT_TRUE(phone.WaitOutput(sessionID, "sized42")) << phone.Output(sessionID);
  EXPECT_NE(phone.Output(sessionID).find("40 120"), std::string::npos) << phone.Output(sessionID);
  // The announcements for the new tab and its new size came as well.
  bool sawResize = false;
  for (const auto& u : phone.Updates()) {
    if (!u.contains("tabs")) continue;
    for (const auto& t : u.at("tabs").as_array()) sawResize |= Str(t.at("id")) == tabID && t.at("columns") == 120;
  }
  EXPECT_TRUE(sawResize);

  // A bad payload is refused without an id; an unknown session too.
  ASSERT_TRUE(phone.Socket().SendText(R"({"type":"terminal_input","session_id":"x","payload":"!!"})"));
  json::object refused;
  ASSERT_TRUE(phone.ReadUntil([&](const json::object& m) { return m.contains("error") && (refused = m, true); }));
  EXPECT_EQ(refused.at("error").at("code"), -32602);
  EXPECT_EQ(refused.at("error").at("message"), "terminal payload must be base64 encoded");
  EXPECT_FALSE(refused.contains("id"));

  const int shellPid = ReadPid(fx->Workspace() + "/../shell.pid");
  ASSERT_GT(shellPid, 0);
  AgentFixture::Exit stopped;
  ASSERT_EQ(fx->RestartAgent(&stopped), "");
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(::kill(shellPid, 0), 0) << "the shell outlived the agent";
  ASSERT_TRUE(fx->WaitForHandshakes(2));

  Session again(fx->ConnectPhone());
  ASSERT_TRUE(again.Connected());
  state = again.Call("GetTerminalState");
  ASSERT_TRUE(state.contains("result")) << json::serialize(state);
  const json::object* restored = nullptr;
  for (const auto& t : state.at("result").at("tabs").as_array()) {
    if (Str(t.at("id")) == tabID) restored = &t.as_object();
  }
  ASSERT_NE(restored, nullptr) << json::serialize(state);
  EXPECT_EQ(Str(restored->at("sessionId")), sessionID);
  EXPECT_EQ(restored->at("status"), "TERMINAL_TAB_STATUS_OPEN");
  EXPECT_EQ(restored->at("columns"), 120);
  EXPECT_NE(Unbase64(restored->at("recentOutput").as_string()).find("listed-file.txt"), std::string::npos);

  again.Type(sessionID, "echo again$((7*7))\n");
  ASSERT_TRUE(again.WaitOutput(sessionID, "again49")) << again.Output(sessionID);
}

// A shell that prints far more than a session reads: the agent's memory
// stays bounded, and the session still gets frames once it reads again.
TEST(TerminalE2ETest, AFloodDoesNotGrowTheAgentsMemory) {
  std::string error;
  auto fx = AgentFixture::Start({.env = {{"SHELL", "/bin/sh"}}}, &error);
  ASSERT_NE(fx, nullptr) << error;
  Session local(WsClient::Connect(fx->AgentPort(), "/ws"));
  ASSERT_TRUE(local.Connected());
  json::object state = local.Call("GetTerminalState", R"({"excludeRecentOutput":true})");
  ASSERT_TRUE(state.contains("result"));
  const std::string sessionID = Str(state.at("result").at("tabs").at(0).at("sessionId"));

  auto rssKiB = [&] {
    std::ifstream in("/proc/" + std::to_string(fx->AgentPid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  local.Type(sessionID, "echo warm$((1+1))\n");
  ASSERT_TRUE(local.WaitOutput(sessionID, "warm2"));
  const long before = rssKiB();
  // The session stops reading while the shell prints without end.
  local.Type(sessionID, "yes 0123456789abcdefghijklmnopqrstuvwxyz\n");
  long peak = before;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rssKiB());
  }
  // The per-connection live backlog is bounded at 1 MiB and the output tail
  // at 64 KiB; allow for allocator slack.
  // (Not under a sanitizer: its allocator's quarantine grows by design.)
  if (!testing::kUnderSanitizer) {
    EXPECT_LT(peak - before, 16 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
  }
  // Reading again, the session still receives live output.
  const size_t had = local.Output(sessionID).size();
  ASSERT_TRUE(local.ReadUntil([&](const json::object&) { return local.Output(sessionID).size() > had + 100000; }));
  local.Type(sessionID, "\x03");
}

}  // namespace
}  // namespace wexlam::testing
