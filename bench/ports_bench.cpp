// The agent's /ports/ reverse proxy alone, for bench/ports_compare.sh:
//
//   ports_bench <origin port>   serves the agent's HTTP server on a free
//                               loopback port with one forward to
//                               127.0.0.1:<origin port>, prints
//                               "port <n> id <forward id>", and serves
//                               until killed.
#include <cstdio>
#include <cstdlib>

#include "internal/httpserve/server.h"
#include "services/portforward/manager.h"
#include "services/portforward/proxy.h"

int main(int argc, char** argv) {
  using namespace wexlam;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ports_bench <origin port>\n");
    return 2;
  }
  auto logger = std::make_shared<const runtime::Logger>();
  portforward::memoryPortForwardManager forwards(logger);
  auto rec = forwards.Upsert(runtime::Background(),
                             {.Label = "origin", .LocalHost = "127.0.0.1", .LocalPort = std::strtoull(argv[1], nullptr, 10)});
  if (!rec) {
    std::fprintf(stderr, "%s\n", rec.error().Message().c_str());
    return 1;
  }
  portforward::UpstreamPool upstreams;
  httpserve::Server http(logger);
  http.HandleStreamPrefix("/ports/", [&](httpserve::StreamRequest& r) {
    return portforward::HandlePortForwardProxy(logger, forwards, upstreams, r);
  });
  if (auto st = http.Listen("127.0.0.1", 0); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("port %d id %s\n", http.Port(), rec->ID.c_str());
  std::fflush(stdout);
  return http.Serve() ? 0 : 1;
}
