// One side of bench/terminal_flood.sh: runs a command that floods a shell's
// terminal and measures how fast its output arrives.
//
//   terminal_flood_client raw "<command>"
//       a shell on a pseudo-terminal in this process (the agent's own shell
//       starter), read directly: the ceiling for the agent path.
//   terminal_flood_client ws <agent port> "<command>" <state file>
//       a new tab in the running agent, output read as live frames over one
//       /ws session; meanwhile the state file is watched (every 2 ms) for
//       replacements, i.e. writes.
//
// Prints "bytes <n>", "seconds <s>" and, for ws, "state_writes <n>".
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>

#include "internal/runtime/base64.h"
#include "services/terminal/process.h"
#include "tests/support/ws_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;
using namespace wexlam;

// Printed by the shell after the command; built by the shell so that the
// echo of the typed line does not match.
const std::string kMarker = "FLOOD_2_END";
std::string Typed(const std::string& command) { return command + "; echo FLOOD_$((1+1))_END\n"; }

// Whether the marker ends what was seen so far (it may straddle two reads).
bool SawMarker(std::string& tail, std::string_view chunk) {
  tail.append(chunk);
  bool found = tail.find(kMarker) != std::string::npos;
  if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  return found;
}

int Raw(const std::string& command) {
  auto proc = terminal::StartTerminalProcess("/tmp", 80, 24);
  if (!proc) {
    std::fprintf(stderr, "start: %s\n", proc.error().Message().c_str());
    return 1;
  }
  char buf[4096];
  std::string tail;
  size_t bytes = 0;
  const auto start = Clock::now();
  if (!(*proc)->Write(Typed(command))) return 1;
  for (;;) {
    auto n = (*proc)->Read(buf);
    if (!n) break;
    bytes += *n;
    if (SawMarker(tail, std::string_view(buf, *n))) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*proc)->Close();
  std::printf("bytes %zu\nseconds %.6f\n", bytes, secs);
  return 0;
}

int Ws(int port, const std::string& command, const std::string& stateFile) {
  auto ws = testing::WsClient::Connect(port, "/ws");
  if (!ws) return 1;
  ws->SendText(R"({"jsonrpc":"2.0","id":1,"method":"wexlam.dev.agent.v1.TerminalService/OpenTerminalTab","params":{}})");
  std::string sessionID;
  while (sessionID.empty()) {
    auto m = ws->Read(std::chrono::seconds(10));
    if (!m) return 1;
    auto obj = json::parse(*m).as_object();
    if (obj.contains("id") && obj.at("id") == 1) sessionID = obj.at("result").at("sessionId").as_string();
  }
  // The shell's prompt and start-up output are not part of the figure.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread watcher([&] {
    ino_t last = 0;
    struct stat st{};
    if (::stat(stateFile.c_str(), &st) == 0) last = st.st_ino;
    while (!stop.load()) {
      if (::stat(stateFile.c_str(), &st) == 0 && st.st_ino != last) {
        last = st.st_ino;
        writes.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const std::string payload = runtime::Base64Encode(Typed(command));
  size_t bytes = 0;
  std::string tail;
  const auto start = Clock::now();
  ws->SendText(R"({"type":"terminal_input","session_id":")" + sessionID + R"(","payload":")" + payload + R"("})");
  bool done = false;
  while (!done) {
    auto m = ws->Read(std::chrono::seconds(60));
    if (!m) break;
    if (m->find("\"terminal_output\"") == std::string::npos) continue;
    auto obj = json::parse(*m).as_object();
    if (obj.at("session_id").as_string() != sessionID) continue;
    auto data = runtime::Base64Decode(obj.at("payload").as_string()).value_or("");
    bytes += data.size();
    done = SawMarker(tail, data);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  watcher.join();
  std::printf("bytes %zu\nseconds %.6f\nstate_writes %d\n", bytes, secs, writes.load());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "raw") return Raw(argv[2]);
  if (argc >= 5 && std::string(argv[1]) == "ws") return Ws(std::atoi(argv[2]), argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s raw <command> | ws <port> <command> <state file>\n", argv[0]);
  return 2;
}
