// The agent's own relay tunnel code (wexlam_core: reconnect loop, frame
// handling, stream sessions) run on its own, with proxy ("p:") sessions
// pointed at a chosen local port instead of the agent's HTTP server. The
// throughput script uses it when the full agent cannot carry a raw stream
// to an arbitrary sink yet; the relay path measured is the same code.
//
//   relay_stream_agent <relay base url> <token> <user id> <workspace> <target port>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/relay_tunnel.h"
#include "core/resumption.h"
#include "core/server.h"
#include "internal/runtime/allocator.h"
#include "internal/ioutils/console.h"

int main(int argc, char** argv) {
  using namespace wexlam;
  if (argc != 6) {
    std::fprintf(stderr, "usage: relay_stream_agent <relay url> <token> <user id> <workspace> <target port>\n");
    return 2;
  }
  runtime::KeepLargeBuffersInProcess();  // as the agent's main does
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto logger = std::make_shared<const runtime::Logger>(static_cast<int>(runtime::Level::kInfo), std::vector<int>{2});
  core::WexlamDevServer server;
  server.Logger = logger;
  server.Resumption = std::make_shared<core::ResumptionManager>();

  core::RelayTunnelOptions options;
  options.remoteURL = argv[1];
  options.token = argv[2];
  options.userID = std::strtoll(argv[3], nullptr, 10);
  options.agentVersion = "bench";
  options.workspaceDir = argv[4];
  options.harness = dev::agent::v1::HARNESS_CLAUDE_CODE;
  options.agentPort = std::atoi(argv[5]);
  options.hostname = []() -> runtime::Result<std::string> { return std::string("bench"); };

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::thread tunnel([&, ctx = ctx] {
    if (auto st = core::StartRelayTunnel(ctx, logger, options, &server); !st) {
      std::fprintf(stderr, "relay tunnel: %s\n", st.error().Message().c_str());
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  tunnel.join();
  return 0;
}
