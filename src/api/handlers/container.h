// The composition root of a running agent: builds the selected harness, the
// notifier, the agent service, the method registry and the server record
// every session uses. Everything lives as long as the start command.
#pragma once

#include <memory>
#include <string>

#include "api/handlers/wexlam_dev_service.h"
#include "core/notifier.h"
#include "core/server.h"
#include "internal/jsonrpc/registry.h"
#include "services/fs/fs_service.h"
#include "services/portforward/manager.h"

namespace wexlam::handlers {

struct ServiceContainer {
  runtime::LoggerPtr Logger;
  std::unique_ptr<jsonrpc::Registry> RPCRegistry;
  std::unique_ptr<fs::FSService> FS;
  // Before the agent service, which uses it; the HTTP server's /ports/
  // route reads it too.
  std::unique_ptr<portforward::PortForwardManager> PortForwards;
  // Before the agent service: members are destroyed in reverse order, and a
  // prompt still running at shutdown sends its last notification while the
  // service's coordinator ends it.
  std::unique_ptr<core::SessionNotifier> Notifier;
  std::unique_ptr<WexlamDevService> WexlamDev;
  std::unique_ptr<apigen::HttpClientServiceServer> HTTPClient;
  core::WexlamDevServer Server;
};

runtime::Result<std::unique_ptr<ServiceContainer>> NewServiceContainer(runtime::LoggerPtr logger,
                                                                      const std::string& workspaceDir,
                                                                      v1::Harness selected);

// Registers every API method, then "wexlamdev.getGitStats".
void RegisterAll(jsonrpc::Registry* registry, WexlamDevService* service, apigen::HttpClientServiceServer* http);

}  // namespace wexlam::handlers
