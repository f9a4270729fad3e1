// What the ACP adapters (Gemini, Copilot, Cursor) share beyond the ACP
// session itself: finding their tool, opening a session only to read what
// it reports, and the registry factory that gives each adapter its own
// ACP client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/harness/acp/client.h"
#include "internal/process/application.h"
#include "services/harness/service.h"

namespace wexlam::harness {

// The tool `name`, or the path in the variable `envVar`, with Path set.
runtime::Result<process::Application> FindTool(std::string name, std::string envVar);

// How long a tool may take to open a session that is only asked what it
// reports (its models): a tool that never answers is ended then.
inline constexpr std::chrono::seconds kSessionOpenTimeout{60};

// Starts `binary` with `args` (see RunACPClient) and opens a session in the
// agent's own directory; returns what the session reported. The child ends
// with the call: when it is done, when `ctx` ends or after `timeout`
// (ErrDeadlineExceeded).
runtime::Result<acp::NewSessionResponse> OpenSession(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                                                     const acp::AcpClient& client, const std::string& requestID,
                                                     const std::string& harnessName, const std::string& binary,
                                                     const std::vector<std::string>& args,
                                                     runtime::Clock::duration timeout = kSessionOpenTimeout);

// The registry factory of an ACP adapter: a new client named "wexlam-dev",
// version "1.0.0", per adapter, handed to `make`.
template <class Adapter>
Factory ACPFactory(runtime::Result<std::shared_ptr<Adapter>> (*make)(runtime::LoggerPtr, RunnerPtr, acp::AcpClient)) {
  return [make](runtime::LoggerPtr logger, RunnerPtr runner) -> runtime::Result<ServicePtr> {
    acp::AcpClient client = acp::NewAcpClient(logger, "wexlam-dev", "1.0.0");
    auto service = make(std::move(logger), std::move(runner), std::move(client));
    if (!service) return runtime::Fail(service.error());
    return ServicePtr(std::move(*service));
  };
}

}  // namespace wexlam::harness
