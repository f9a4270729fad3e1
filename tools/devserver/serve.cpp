/*
 * Starts the development server. It validates the configuration and loads users, gateway messages
 * and bridge specs before anything listens. It then builds one AgentHub and one Router shared by
 * every route, opens the HTTP front and each bridge, and runs Serve on its own thread while the
 * calling thread waits for a stop signal. Stopping closes the bridges and the server, joins the
 * serving thread, and only then shuts the hub down.
 */
#include "tools/devserver/serve.h"

#include <cstdio>
#include <thread>

#include "internal/httpserve/server.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/stop_signals.h"
#include "internal/runtime/thread.h"
#include "tools/devserver/account_routes.h"
#include "tools/devserver/agent_hub.h"
#include "tools/devserver/bridge.h"
#include "tools/devserver/download_routes.h"
#include "tools/devserver/file_util.h"
#include "tools/devserver/gateway_routes.h"
#include "tools/devserver/listen_address.h"
#include "tools/devserver/relay_routes.h"
#include "tools/devserver/users.h"

namespace wexlam::devserver {

std::unique_ptr<httpserve::Server> NewHttpFront(const Router& router, runtime::LoggerPtr logger,
                                                std::optional<httpserve::TlsFiles> tls) {
  httpserve::Options options;
  options.tls = std::move(tls);
  // A peer beyond the cap is closed at once rather than left waiting.
  options.atCap = httpserve::AtCap::kRefuse;
  options.serverHeader = "wexlam-devserver";
  options.logRequests = true;
  auto server = std::make_unique<httpserve::Server>(std::move(logger), std::move(options));
  // Every path from "/" down goes to the router, so 404 and 405 answers come from
  // Router::Dispatch; the lambda keeps a reference to router.
  server->HandlePrefix("/", [&router](Exchange& ex) { router.Dispatch(ex); });
  return server;
}

runtime::Status RunServer(const ServeConfig& config, runtime::LoggerPtr logger) {
  auto addr = ParseListenAddress(config.listen);
  if (!addr) return runtime::Fail(addr.error());
  // Certificate and key come as a pair: exactly one of them set is an error.
  if (config.tlsCert.empty() != config.tlsKey.empty()) {
    return runtime::Fail(runtime::NewError("--tls-cert and --tls-key must be given together"));
  }

  UserStore users;
  if (!config.usersFile.empty()) {
    auto loaded = UserStore::Load(config.usersFile);
    if (!loaded) return runtime::Fail(loaded.error());
    users = std::move(*loaded);
  } else {
    // An empty UserStore matches no token, yet the server still starts.
    logger->Warn("no users file given; every token will be refused");
  }
  std::vector<GatewayMessage> messages;
  if (!config.messagesFile.empty()) {
    auto loaded = LoadGatewayMessages(config.messagesFile);
    if (!loaded) return runtime::Fail(loaded.error());
    messages = std::move(*loaded);
  }
  // An empty downloadsDir skips this check and is handed to DownloadRoutes as it is.
  if (!config.downloadsDir.empty() && !IsDirectory(config.downloadsDir)) {
    return runtime::Fail(runtime::Errorf("downloads directory {} is not a directory", runtime::Quote(config.downloadsDir)));
  }

  std::vector<BridgeSpec> bridgeSpecs;
  for (const auto& text : config.bridges) {
    auto spec = ParseBridgeSpec(text);
    if (!spec) return runtime::Fail(spec.error());
    bridgeSpecs.push_back(std::move(*spec));
  }

  // The hub outlives the server and the bridges, whose threads use it.
  AgentHub hub(config.relay, logger);
  Router router;
  RegisterAccountRoutes(router, users);
  RegisterRelayRoutes(router, users, hub);
  RegisterPhoneRoutes(router, users, hub);
  RegisterGatewayRoutes(router, messages);
  DownloadRoutes downloads(config.downloadsDir, logger);
  downloads.Register(router);

  std::optional<httpserve::TlsFiles> tls;
  if (!config.tlsCert.empty()) tls = httpserve::TlsFiles{config.tlsCert, config.tlsKey};
  // Blocks the stop signals in this thread and in every thread started after
  // it; from here on the first one stops the server in order, a second one
  // during that stop ends the process at once.
  runtime::StopSignals stopSignals;
  // A failure to set up signal handling returns before anything listens.
  if (auto st = stopSignals.Started(); !st) return st;
  stopSignals.Running();
  auto front = NewHttpFront(router, logger, tls);
  httpserve::Server& server = *front;
  // The address is printed only after binding, and the printed port comes from server.Port().
  if (auto st = server.Listen(addr->host, addr->port); !st) return st;
  std::vector<std::unique_ptr<Bridge>> bridges;
  for (auto& spec : bridgeSpecs) {
    auto bridge = std::make_unique<Bridge>(hub, std::move(spec), logger);
    if (auto st = bridge->Listen(); !st) return st;
    bridges.push_back(std::move(bridge));
  }

  // A colon marks an IPv6 host, which is bracketed: host "::1" with port 8080 prints as
  // "[::1]:8080".
  const bool ipv6 = addr->host.find(':') != std::string::npos;
  std::printf("wexlam-devserver listening on %s://%s%s%s:%d\n", tls ? "https" : "http", ipv6 ? "[" : "",
              addr->host.c_str(), ipv6 ? "]" : "", server.Port());
  for (const auto& bridge : bridges) {
    const std::string& host = bridge->Spec().listen.host;
    const bool v6 = host.find(':') != std::string::npos;
    std::printf("wexlam-devserver bridge listening on %s%s%s:%d\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
                bridge->Port());
  }
  std::fflush(stdout);
  // Stops what runs when the server cannot go on.
  auto stopAll = [&] {
    for (auto& bridge : bridges) bridge->Close();
    server.Close();
    hub.Shutdown();
  };
  // Bridges start before the serving thread; a failing one stops everything opened so far.
  for (auto& bridge : bridges) {
    if (auto st = bridge->Start(); !st) {
      stopAll();
      return st;
    }
  }
  logger->Info("server started", {{"port", server.Port()},
                                  {"tls", tls.has_value()},
                                  {"users", static_cast<std::int64_t>(users.Size())},
                                  {"messages", static_cast<std::int64_t>(messages.size())}});

  runtime::Status served = runtime::Ok();
  auto serving = runtime::StartThread([&] {
    served = server.Serve();
    // An ErrServerClosed failure becomes Ok, so only other Serve errors are returned.
    if (!served && runtime::Is(served.error(), httpserve::ErrServerClosed)) served = runtime::Ok();
    // Wake the signal wait so the failure is reported.
    if (!served) stopSignals.StopWithoutSignal();
  });
  if (!serving) {
    stopAll();
    return runtime::Fail(runtime::Wrap(serving.error(), "serving"));
  }
  // Returns on the first stop signal or after StopWithoutSignal from a failed Serve; either way
  // the result is logged by name.
  const int sig = stopSignals.Wait();
  logger->Info("stopping", {{"signal", runtime::StopSignalName(sig)}});
  // Shutdown order: close the bridges and the server, join the serving thread, then shut the hub
  // down; served carries Serve's error, if any.
  for (auto& bridge : bridges) bridge->Close();
  server.Close();
  serving->join();
  hub.Shutdown();
  return served;
}

}  // namespace wexlam::devserver
