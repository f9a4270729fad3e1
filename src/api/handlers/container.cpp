/*
 * Builds the running agent's object graph and fills its JSON-RPC method table. NewServiceContainer
 * creates the selected harness and then the notifier, file and port-forward services. It then
 * builds the agent service from non-owning pointers into the container, then the HTTP client API
 * service, and finally the registry and the server record. RegisterAll registers every schema
 * service against the agent or HTTP object. The container owns every object those raw pointers
 * refer to, so the pointers stay valid only while the container lives.
 */
#include "api/handlers/container.h"

#include "api/gen/method_names.h"
#include "api/handlers/http_client_api.h"
#include "core/resumption.h"
#include "internal/process/runner.h"
#include "internal/workspace/statepaths.h"

namespace wexlam::handlers {

void RegisterAll(jsonrpc::Registry* registry, WexlamDevService* service, apigen::HttpClientServiceServer* http) {
  apigen::RegisterWorkspaceServiceJSONRPCHandlers(registry, service);
  apigen::RegisterGitServiceJSONRPCHandlers(registry, service);
  apigen::RegisterPromptServiceJSONRPCHandlers(registry, service);
  apigen::RegisterHarnessServiceJSONRPCHandlers(registry, service);
  apigen::RegisterPortForwardServiceJSONRPCHandlers(registry, service);
  apigen::RegisterTerminalServiceJSONRPCHandlers(registry, service);
  apigen::RegisterHttpClientServiceJSONRPCHandlers(registry, http);
  // This handler returns a HandlerResult directly, so it bypasses MakeHandler and its param
  // decoding. Any params sent are ignored.
  jsonrpc::Register(registry, apigen::kGetGitStatsMethod,
                    [service](const runtime::Context& ctx, std::string_view) { return service->GetGitStats(ctx); });
}

runtime::Result<std::unique_ptr<ServiceContainer>> NewServiceContainer(runtime::LoggerPtr logger,
                                                                      const std::string& workspaceDir,
                                                                      v1::Harness selected) {
  auto runner = std::make_shared<const process::ExecRunner>();
  auto h = harness::NewSelectedHarness(logger, runner, selected);
  // A harness that cannot be built fails the whole call before any other object is created.
  if (!h) return runtime::Fail(h.error());

  auto c = std::make_unique<ServiceContainer>();
  c->Logger = logger;
  c->Notifier = std::make_unique<core::SessionNotifier>(logger);
  c->FS = std::make_unique<fs::FSService>();
  workspace::StatePaths paths = workspace::ResolveStatePaths(workspaceDir, selected);

  c->PortForwards = portforward::NewPortForwardManager(logger);

  WexlamDevDependencies deps;
  deps.FS = c->FS.get();
  deps.PortForwards = c->PortForwards.get();
  // Only the selected harness is in the map, so a request for HARNESS_UNSPECIFIED resolves to it
  // and any other harness value is rejected.
  deps.Harnesses.emplace(selected, std::move(*h));
  deps.Notifier = c->Notifier.get();
  c->WexlamDev = std::make_unique<WexlamDevService>(logger, std::move(deps), workspaceDir, paths.ChatSessionFile,
                                                    paths.TerminalStateFile);
  WexlamDevService* dev = c->WexlamDev.get();
  // The lambda holds a raw pointer to the agent service. HTTPClient is declared after WexlamDev,
  // so it is destroyed first and never calls through a dangling pointer.
  c->HTTPClient = std::make_unique<HTTPClientAPIService>([dev] { return dev->CurrentWorkingDir(); },
                                                         httpclient::NewService());
  c->RPCRegistry = std::make_unique<jsonrpc::Registry>();
  RegisterAll(c->RPCRegistry.get(), c->WexlamDev.get(), c->HTTPClient.get());

  c->Server.Logger = logger;
  c->Server.Notifier = c->Notifier.get();
  c->Server.RPCRegistry = c->RPCRegistry.get();
  c->Server.InputWriter = c->WexlamDev.get();
  // The resumption manager is shared-owned, unlike the other members, and is sized by
  // core::kMaxResumptionBufferFrames.
  c->Server.Resumption = std::make_shared<core::ResumptionManager>(core::kMaxResumptionBufferFrames);
  return c;
}

}  // namespace wexlam::handlers
