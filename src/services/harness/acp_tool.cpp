/*
 * Finds harness tools and opens a single ACP session only to read its response. FindTool fills a
 * process::Application and resolves its path. OpenSession runs RunACPClient under a context with a
 * timeout. Inside the callback it runs initialize and session/new, and copies the response out
 * before the child is torn down.
 */
#include "services/harness/acp_tool.h"

#include <cstdlib>

#include "internal/runtime/quote.h"
#include "services/harness/acp_session.h"

namespace wexlam::harness {

runtime::Result<process::Application> FindTool(std::string name, std::string envVar) {
  process::Application app;
  app.Name = std::move(name);
  app.EnvVar = std::move(envVar);
  auto path = app.discoverPath();
  if (!path) return runtime::Fail(path.error());
  app.Path = *path;
  return app;
}

runtime::Result<acp::NewSessionResponse> OpenSession(const runtime::Context& parent, const runtime::LoggerPtr& logger,
                                                     const acp::AcpClient& client, const std::string& requestID,
                                                     const std::string& harnessName, const std::string& binary,
                                                     const std::vector<std::string>& args,
                                                     runtime::Clock::duration timeout) {
  // The timeout bounds the child and both calls. When it expires, RunACPClient returns the
  // context's error, so a silent tool fails after 60 seconds by default.
  auto [ctx, cancel] = runtime::WithTimeout(parent, timeout);
  acp::NewSessionResponse session;
  auto st = RunACPClient(
      ctx, logger, client, requestID, harnessName,
      [&](const acp::AcpClient& bound) {
        auto opened = InitializeSession(ctx, bound, "");
        if (!opened) return runtime::Status(runtime::Fail(opened.error()));
        session = std::move(*opened);
        return runtime::Ok();
      },
      binary, args);
  // session is returned only when the whole run succeeded.
  if (!st) return runtime::Fail(st.error());
  return session;
}

}  // namespace wexlam::harness
