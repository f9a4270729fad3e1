// The start command: composes the agent, runs it until SIGINT or SIGTERM,
// and shuts it down in a fixed order.
#include <signal.h>
#include <unistd.h>

#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "api/handlers/container.h"
#include "cmd/commands.h"
#include "cmd/logger_setup.h"
#include "cmd/update_helpers.h"
#include "config/config.h"
#include "config/storage/token.h"
#include "core/backend/startup_auth_client.h"
#include "core/relay_tunnel.h"
#include "core/server.h"
#include "internal/httpserve/server.h"
#include "internal/ioutils/console.h"
#include "internal/ioutils/file_lock.h"
#include "internal/ioutils/prompt.h"
#include "internal/process/runner.h"
#include "internal/runtime/context.h"
#include "internal/runtime/mutex.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/stop_signals.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/task_group.h"
#include "internal/vns/socks5.h"
#include "internal/workspace/paths.h"
#include "services/claude/claude_service.h"
#include "services/copilot/copilot_service.h"
#include "services/cursor/cursor_service.h"
#include "services/gemini/gemini_service.h"
#include "services/harness/factories.h"
#include "internal/workspace/statepaths.h"
#include "services/portforward/proxy.h"

namespace wexlam::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartupTimeout = 15s;
constexpr auto kShutdownTimeout = 5s;

// The messages the backend wants shown at start, under a banner; coloured
// by severity only when standard output is a terminal.
void PrintGatewayMessages(ioutils::OutputWriter& out, const std::vector<core::backend::GatewayMessage>& messages,
                          bool terminal) {
  const std::string rule(60, '-');
  std::string text =
      "############################################################\n"
      "#                                                          #\n"
      "#                 MESSAGES FROM WEXLAM DEV                 #\n"
      "#                                                          #\n"
      "############################################################\n";
  for (const auto& m : messages) {
    std::string colour;
    if (terminal) {
      if (m.Severity == "info") colour = "\x1b[34m";
      else if (m.Severity == "error") colour = "\x1b[31m";
      else if (m.Severity == "warning") colour = "\x1b[33m";
    }
    // The text comes from the backend: no control characters reach the
    // terminal, line breaks aside.
    text += "\n" + colour + rule + "\n" + runtime::StripControls(m.Text) + "\n" + rule + "\n" + (terminal ? "\x1b[0m" : "");
  }
  text += "\n";
  out.Print(text);
}

// Locks the workspace and harness for this process, or explains which agent
// already has them.
runtime::Result<ioutils::FileLock> AcquireAgentLock(const std::string& workspaceDir, dev::agent::v1::Harness harness,
                                                    int port) {
  const std::string path = workspace::ResolveAgentLockFile(workspaceDir, harness);
  auto lock = ioutils::TryLockFile(path, fmt::format("pid {}, port {}", ::getpid(), port));
  if (lock) return lock;
  const std::string harnessName = dev::agent::v1::Harness_Name(harness);
  if (runtime::Is(lock.error(), ioutils::ErrLockHeld)) {
    const std::string holder = ioutils::LockHolderNote(lock.error());
    return runtime::Fail(runtime::Errorf(
        "another agent is already running for workspace {} with harness {}{}; stop it before starting this one",
        workspaceDir, harnessName, holder.empty() ? "" : " (" + holder + ")"));
  }
  return runtime::Fail(runtime::Wrap(lock.error(), "locking the workspace for this agent"));
}

int RunStart(Options& options, runtime::StopSignals& stopSignals) {
  // 1. Writers and the logger.
  ioutils::OutputWriterPtr outPtr = ioutils::NewStdoutWriter();
  ioutils::ErrorWriterPtr errPtr = ioutils::NewStderrWriter();
  ioutils::OutputWriter& out = *outPtr;
  ioutils::ErrorWriter& errw = *errPtr;
  auto [logger, logFile] = InitLogger();
  runtime::SetDefaultLogger(logger);

  // 2.
  out.Println("Initializing Wexlam Dev Agent...");

  // 3. Configuration.
  auto cfg = config::NewConfig(options.harness, options.workspace, options.insecure);
  if (!cfg) errw.Fatalf("{}\n", cfg.error().Message());

  // 4. Start-up update check; may replace this process with the new version.
  StartupUpdateCheck(*cfg, out, errw);

  // 5. A stored token is required.
  if (cfg->Token.empty()) errw.Fatal(storage::ErrNotLoggedIn.Message());

  // 6. Workspace.
  auto workspaceDir = workspace::DetectWorkspaceDir(cfg->WorkspaceDefaultDir);
  if (!workspaceDir) errw.Fatalf("failed to resolve workspace directory: {}", workspaceDir.error().Message());

  // 6a. One agent per workspace and harness: a second one would share the
  // chat and terminal state files and the relay agent id. Held until exit.
  auto agentLock = AcquireAgentLock(*workspaceDir, cfg->Harness, cfg->Port);
  if (!agentLock) errw.Fatalf("{}\n", agentLock.error().Message());

  // 7. Start-up context for the backend calls.
  auto [startupCtx, cancelStartup] = runtime::WithTimeout(runtime::Background(), kStartupTimeout);

  // 8. Backend client.
  auto authClient = core::backend::NewStartupAuthClient(cfg->RemoteServerURL, cfg->CACertPath, cfg->InsecureSkipTLS);
  if (!authClient) errw.Fatalf("initializing auth client: {}\n", authClient.error());

  // 9. Harness factories, in the start order.
  harness::RegisterFactories(harness::HarnessFactories{
      .claude = claude::NewFactory(), .copilot = copilot::NewFactory(), .cursor = cursor::NewFactory(), .gemini = gemini::NewFactory()});

  // 10. The selected harness's version, reported to the backend; a harness
  // that cannot be created leaves it empty.
  std::string harnessVersion;
  if (auto selected = harness::NewSelectedHarness(logger, std::make_shared<const process::ExecRunner>(), cfg->Harness)) {
    if (auto v = (*selected)->Version()) harnessVersion = *v;
  }

  // 10. What the backend is told about this agent.
  authClient->SetMetadata({.agentVersion = cfg->Version.String(),
                           .platform = "linux",
                           .platformVersion = "",
                           .harness = dev::agent::v1::Harness_Name(cfg->Harness),
                           .harnessVersion = harnessVersion});

  // 11. Token verification; the user id identifies this agent to the relay.
  auto verified = authClient->VerifyToken(startupCtx, cfg->Token);
  if (!verified) {
    // Only a refusal by the server says anything about the token; a request
    // that got no answer (a wrong scheme, an unknown certificate, no server)
    // is reported as what it is.
    const auto* refused = runtime::As<core::backend::APIStatusError>(verified.error());
    if (refused != nullptr && (refused->Status() == 401 || refused->Status() == 403)) {
      errw.Fatalf("token verification failed: {}\nYour stored token may have expired or been revoked; "
                  "please run 'wexlam-agent login' again.\n",
                  verified.error());
    }
    errw.Fatalf("token verification failed: {}\nThe token was not rejected: the check itself failed. Check the "
                "server address {} and, for HTTPS, its certificate (WEXLAMDEV_CA_CERT).\n",
                verified.error(), cfg->RemoteServerURL.buffer());
  }
  const int64_t userID = verified->User.ID;

  // 12. Gateway messages; failing to fetch them counts as none.
  if (auto messages = authClient->GetGatewayMessages(startupCtx); messages && !messages->empty()) {
    PrintGatewayMessages(out, *messages, ioutils::IsTerminal(STDOUT_FILENO));
  }

  // 13. The service container.
  auto container = handlers::NewServiceContainer(logger, *workspaceDir, cfg->Harness);
  if (!container) errw.Fatalf("failed to initialize services: {}", container.error().Message());
  core::WexlamDevServer& server = (*container)->Server;

  // 14. The relay task.
  out.Println("Starting relay tunnel...");
  // The SOCKS5 listener (step 16) is bound before the relay starts: with
  // WEXLAMDEV_SOCKS_PORT=0 the "s:" sessions need the port it was given.
  auto socksListener = vns::ListenTCP(core::kRelayLoopbackHost, cfg->SocksPort);
  if (!socksListener) errw.Fatalf("failed to start SOCKS5 proxy: {}", socksListener.error().Message());
  const int socksPort = vns::LocalPort(socksListener->Get());
  // The relay, SOCKS5 and HTTP tasks. When the system refuses one of their
  // threads, start stops with that error, after an orderly shutdown of
  // what already runs.
  runtime::TaskGroup tasks;
  std::optional<runtime::Error> refused;
  // A task that fails for good (the port is taken, the relay refuses this
  // version) stops the agent through the same orderly shutdown as a
  // signal, not by ending the process under the other tasks' feet.
  runtime::Mutex failedMu;
  std::optional<std::string> failed;  // guarded by failedMu; the first failure
  auto fail = [&](std::string message) {
    {
      runtime::LockGuard lock(failedMu);
      if (!failed) failed = std::move(message);
    }
    stopSignals.StopWithoutSignal();
  };
  auto [runCtx, cancelRun] = runtime::WithCancel(runtime::Background());
  // Kept connections of the /ports/ proxy; they outlive the server's tasks.
  portforward::UpstreamPool upstreams;
  // The server object comes first: proxy sessions dial the port it binds.
  httpserve::Server http(logger, httpserve::Options{.serverHeader = "wexlam-agent"});
  core::RelayReconnectDelays relayDelays;
  if (cfg->RelayRetryFirst) relayDelays.first = *cfg->RelayRetryFirst;
  if (cfg->RelayRetryMax) relayDelays.cap = *cfg->RelayRetryMax;
  auto relayStarted = tasks.Start([&, runCtx = runCtx] {
    runtime::Status st = core::StartRelayTunnel(
        runCtx, logger, std::string(cfg->RemoteServerURL.buffer()), cfg->Token, userID, cfg->Version.String(),
        *workspaceDir, cfg->Harness, harnessVersion, &server, cfg->CACertPath, cfg->InsecureSkipTLS, cfg->Port,
        socksPort, [&http] { return http.Port(); }, relayDelays);
    // The relay refuses this agent version: nothing can go on.
    if (!st) fail(st.error().Message());
  });
  if (!relayStarted) refused = runtime::Wrap(relayStarted.error(), "failed to start relay tunnel");

  // 15. Routes.
  http.HandleExact("/ws", [&server](httpserve::Exchange& ex) { server.HandleWebsocket(ex); });
  portforward::PortForwardManager& forwards = *(*container)->PortForwards;
  http.HandleStreamPrefix("/ports/", [&logger, &forwards, &upstreams](httpserve::StreamRequest& req) {
    return portforward::HandlePortForwardProxy(logger, forwards, upstreams, req);
  });

  // 16. The SOCKS5 task.
  out.Printf("Starting SOCKS5 proxy on port {}...\n", socksPort);
  auto socks = vns::NewSocks5ProxyServer(logger, std::move(*socksListener));
  auto socksStarted = refused ? runtime::Ok() : tasks.Start([&] {
    runtime::Status st = socks->Serve();
    if (!st && st.error().Message().find("use of closed network connection") == std::string::npos) {
      fail(fmt::format("SOCKS5 proxy stopped: {}", st.error().Message()));
    }
  });
  if (!socksStarted) refused = runtime::Wrap(socksStarted.error(), "failed to start SOCKS5 proxy");

  // 17. HTTP task: prints the port before binding, so the line shows even
  // when binding then fails.
  auto httpStarted = refused ? runtime::Ok() : tasks.Start([&] {
    out.Printf("Agent is running on port {}\n", cfg->Port);
    runtime::Status st = http.Listen("127.0.0.1", cfg->Port);
    if (st) st = http.Serve();
    if (!st && !runtime::Is(st.error(), httpserve::ErrServerClosed)) {
      fail(fmt::format("server stopped: {}", st.error().Message()));
    }
  });
  if (!httpStarted) refused = runtime::Wrap(httpStarted.error(), "failed to start HTTP server");

  // 18. Wait for the stop signal. One that came during the preparation has
  // ended the process already; one that comes from here on, even before the
  // HTTP task has bound its port, takes the shutdown below.
  if (!refused) {
    stopSignals.Running();
    const int sig = stopSignals.Wait();
    // 19. Shutdown.
    if (sig == runtime::kStoppedWithoutSignal) {
      runtime::LockGuard lock(failedMu);
      refused = runtime::NewError(failed.value_or("an agent task failed"));
      errw.Errorln(refused->Message());
      logger->Error("agent task failed, shutting down", {{"error", refused->Message()}});
    } else {
      out.Printf("\nReceived signal {}, shutting down...\n", runtime::StopSignalName(sig));
      logger->Info("received shutdown signal, starting graceful cleanup", {{"signal", runtime::StopSignalName(sig)}});
    }
  } else {
    errw.Errorln(refused->Message());
    logger->Error("agent task refused, shutting down", {{"error", refused->Message()}});
  }
  cancelRun();
  if (auto st = http.Shutdown(kShutdownTimeout); !st) {
    logger->Error("server shutdown failed", {{"error", st.error().Message()}});
  } else {
    logger->Info("HTTP server stopped gracefully");
  }
  if (auto st = socks->Close(); !st) {
    logger->Error("SOCKS5 proxy close failed", {{"error", st.error().Message()}});
  } else {
    logger->Info("SOCKS5 proxy stopped");
  }
  tasks.Wait();
  // The terminal state file keeps the tabs for the next start; no shell is
  // left running.
  (*container)->WexlamDev->CloseTerminals();
  logger->Info("graceful shutdown complete");
  out.Println("Agent stopped.");
  http.Close();
  return refused ? 1 : 0;
}

}  // namespace

void RegisterStartCommand(CLI::App& root, CommandContext& ctx) {
  CLI::App* start = root.add_subcommand("start", "Start the Wexlam Dev Agent");
  start->footer("Start the local agent backend to manage workspace sessions and relay connections.");
  start->add_option("--harness", ctx.options.harness, "Harness to use (copilot, cursor, claude, gemini)")
      ->required();
  start->add_option("-w,--workspace", ctx.options.workspace, "Workspace directory");
  start->callback([&ctx] {
    // Taken before any task starts, so that every thread inherits the
    // blocked mask. Until the agent runs, a signal ends the process at once
    // (a prompt, a backend call or a harness command in progress included).
    auto out = ioutils::NewStdoutWriter();
    runtime::StopSignals stopSignals([out](int sig) {
      out->Printf("\nReceived signal {}, stopping.\n", runtime::StopSignalName(sig));
    });
    if (auto st = stopSignals.Started(); !st) ioutils::NewStderrWriter()->Fatalf("{}\n", st.error().Message());
    ctx.exitCode = RunStart(ctx.options, stopSignals);
  });
}

}  // namespace wexlam::cmd
