/*
 * Sets up an isolated end-to-end environment under Root(), then starts the agent and the relay
 * devserver in it. start() works in a fixed order: it creates the workspace and a development
 * user, writes that user's token where login would put it, and computes the relay agent id. Only
 * then does it start the devserver, with TLS and bridges if asked, and spawn the agent with a
 * private environment that points its helper tools at fixture scripts. It returns an empty string
 * on success and a reason otherwise, which Start turns into a null fixture. The later methods
 * reuse the stored environment to restart, stop or inspect the agent, and connect phone clients
 * through the devserver with the user's token.
 */
#include "tests/support/agent_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "config/harness_flag.h"
#include "config/storage/profile.h"
#include "core/relay_url.h"
#include "tests/support/agent_runner.h"
#include "tests/support/eventually.h"

namespace wexlam::testing {

namespace {

using namespace std::chrono_literals;

// The id of the (only) user in a users file written by init-dev.
int64_t firstUserID(const std::string& usersFile) {
  // Any failure gives 0: unreadable JSON, no users array, an empty array or a non-integer id;
  // start() treats 0 as a failure.
  boost::system::error_code ec;
  auto v = boost::json::parse(ReadWholeFile(usersFile), ec);
  if (ec || !v.is_object()) return 0;
  const auto* users = v.as_object().if_contains("users");
  if (users == nullptr || !users->is_array() || users->as_array().empty()) return 0;
  const auto* id = users->as_array()[0].as_object().if_contains("id");
  return id != nullptr && id->is_int64() ? id->as_int64() : 0;
}

}  // namespace

std::string AgentFixture::FixturesDir() {
  const char* src = std::getenv("WEXLAM_SOURCE_DIR");
  // The environment variable overrides the source directory compiled into the tests.
  return std::string(src != nullptr ? src : WEXLAM_TEST_SOURCE_DIR) + "/tests/fixtures";
}

std::unique_ptr<AgentFixture> AgentFixture::Start(Options options, std::string* error) {
  // On failure f goes out of scope before returning, so its destructor stops any agent or
  // devserver already started.
  std::unique_ptr<AgentFixture> f(new AgentFixture());
  std::string why = f->start(options);
  if (why.empty()) return f;
  if (error != nullptr) *error = why;
  return nullptr;
}

std::string AgentFixture::start(Options& options) {
  workspace_ = Root() + "/ws";
  std::filesystem::create_directories(workspace_);
  std::filesystem::create_directories(Root() + "/home");
  // The hook runs before the agent starts, so whatever it places in the workspace is there at
  // startup.
  if (options.prepareWorkspace) options.prepareWorkspace(workspace_);

  // A development user, and the agent logged in as that user: the token
  // file is where login puts it when no keyring answers.
  const std::string profileDir = storage::BuildProfile().DirName;
  const std::string devDir = Root() + "/devserver";
  std::filesystem::create_directories(devDir);
  std::filesystem::create_directories(Root() + "/config/" + profileDir);
  // InitDevUser creates the user in devDir, where users.json is read a few lines below.
  token_ = InitDevUser(devDir);
  if (token_.empty()) return "init-dev gave no token";
  std::ofstream(Root() + "/config/" + profileDir + "/token") << token_;
  logPath_ = Root() + "/state/" + profileDir + "/agent.log";

  // Bridges name the agent when the devserver starts, before the agent has
  // said who it is.
  const int64_t userID = firstUserID(devDir + "/users.json");
  if (userID == 0) return "no user id in " + devDir + "/users.json";
  // The same harness string is given to the agent on its command line, so the id computed here
  // matches the agent's own.
  auto harness = config::ParseHarnessFlag(options.harness);
  if (!harness) return harness.error().Message();
  agentID_ = core::buildRelayAgentID(userID, workspace_, *harness);
  DevServer::Options dev;
  dev.usersFile = devDir + "/users.json";
  dev.logDir = devDir;
  dev.extraArgs = options.devserverArgs;
  // Each bridge kind is one character appended to the agent id, e.g. kind 'x' gives
  // "<agentID_>:x".
  for (char kind : options.bridges) dev.bridges.push_back(agentID_ + ":" + kind);
  if (options.tls) {
    // The certificates are generated into devDir; the CA path is kept so the agent can trust the
    // devserver.
    const TestCerts certs = TestCerts::Generate(devDir);
    dev.tlsCert = certs.serverCert;
    dev.tlsKey = certs.serverKey;
    caCert_ = certs.caCert;
  }
  devserver_ = DevServer::Start(dev);
  if (!devserver_) return "the devserver did not start: " + DevServerLog();
  devPort_ = devserver_->Port();
  devURL_ = devserver_->URL();
  // Bridge ports are kept in the order of options.bridges, so index i belongs to the i-th kind.
  for (size_t i = 0; i < options.bridges.size(); ++i) bridgePorts_.push_back(devserver_->BridgePort(i));

  agentPort_ = FreePort();
  agentEnv_ = PrivateEnv(Root(), devURL_);
  if (!caCert_.empty()) agentEnv_["WEXLAMDEV_CA_CERT"] = caCert_;
  agentEnv_["WEXLAMDEV_PORT"] = std::to_string(agentPort_);
  agentEnv_["CLAUDE_PATH"] = FixturesDir() + "/claude/fake_claude.py";
  agentEnv_["FAKE_CLAUDE_LOG"] = StandInRunLog();
  agentEnv_["FAKE_CLAUDE_PIDS"] = StandInPidFile();
  // The SOCKS port that is actually used is read back from the agent's output by SocksPort.
  agentEnv_["WEXLAMDEV_SOCKS_PORT"] = "0";
  agentEnv_["GEMINI_PATH"] = FixturesDir() + "/gemini/fake_gemini.py";
  agentEnv_["COPILOT_PATH"] = FixturesDir() + "/copilot/fake_copilot.py";
  agentEnv_["CURSOR_PATH"] = FixturesDir() + "/cursor/fake_agent.py";
  // Applied last, so a test's own variables override every default set above.
  for (const auto& [k, v] : options.env) agentEnv_[k] = v;
  // Stored so that startAgent can start the agent again with the same settings on a restart.
  connectLocal_ = options.connectLocal;
  harness_ = options.harness;
  if (std::string err = startAgent(); !err.empty()) return err;
  if (options.waitForRelay) {
    if (!WaitForHandshakes(1)) return "the agent did not connect to the relay: " + AgentLog();
    // The id computed here is the one the bridges were given.
    if (AgentLog().find("agent_id=" + agentID_) == std::string::npos) {
      return "the agent calls itself otherwise than " + agentID_ + ": " + AgentLog();
    }
  }
  return "";
}

std::string AgentFixture::startAgent() {
  // Every start and restart uses the same harness, workspace and environment.
  agent_ = std::make_unique<ChildProcess>(
      Spawn({AgentBinary(), "start", "--harness", harness_, "-w", workspace_}, agentEnv_, Root()));
  if (agent_->pid <= 0) return "the agent could not be started";

  if (connectLocal_) {
    if (!agent_->WaitForOutput("Agent is running on port")) return "the agent did not start: " + agent_->Stderr();
    // The agent may print its port before /ws accepts connections, so the connection is retried
    // for up to 10 seconds.
    const bool connected = Eventually(
        [&] {
          local_ = WsClient::Connect(agentPort_, "/ws");
          return local_ != nullptr;
        },
        10s);
    if (!connected) return "the agent does not serve /ws: " + agent_->Stderr();
  }
  return "";
}

std::string AgentFixture::RestartAgent(Exit* stopped) {
  // The local WebSocket client is dropped before the agent is stopped, so the client does not
  // outlive its server.
  local_.reset();
  Exit e = StopAgent(SIGTERM);
  if (stopped != nullptr) *stopped = e;
  // local_ is connected again only if connectLocal_ is set; otherwise it stays empty after a
  // restart.
  return startAgent();
}

AgentFixture::~AgentFixture() {
  // Teardown runs in reverse order of start: local client, then agent, then devserver.
  local_.reset();
  if (agent_ && agent_->pid > 0) StopAgent(SIGTERM);
  devserver_.reset();
  // For looking into a failed run: the logs outlive the temporary root.
  if (const char* keep = std::getenv("WEXLAM_E2E_KEEP_LOGS"); keep != nullptr && *keep != '\0') {
    std::error_code ec;
    std::filesystem::create_directories(keep, ec);
    std::ofstream(std::string(keep) + "/agent.log") << AgentLog();
    std::ofstream(std::string(keep) + "/devserver.log") << DevServerLog();
    if (agent_) std::ofstream(std::string(keep) + "/agent.err") << agent_->Stderr();
  }
}

std::unique_ptr<WsClient> AgentFixture::ConnectPhone(int* status) const {
  // The phone connects to the devserver, not to the agent, naming the agent by its relay id and
  // authenticating with the dev user's token.
  return WsClient::Connect(devPort_, "/phone/coding?agent=" + agentID_,
                           {{"Authorization", "Bearer " + token_}}, status);
}

std::unique_ptr<WsClient> AgentFixture::ConnectPhoneWithSession(const std::string& sessionID, int* status) const {
  return WsClient::Connect(devPort_, "/phone/coding?agent=" + agentID_ + "&session=" + sessionID,
                           {{"Authorization", "Bearer " + token_}}, status);
}

int AgentFixture::SocksPort() const {
  const std::string needle = "Starting SOCKS5 proxy on port ";
  // Waits until the agent prints the line, and returns 0 if there is no agent or the line never
  // appears.
  if (!agent_ || !agent_->WaitForOutput(needle)) return 0;
  const std::string out = agent_->Stdout();
  // atoi reads the digits right after the needle and stops at the first character that is not a
  // digit.
  return std::atoi(out.c_str() + out.find(needle) + needle.size());
}

std::string AgentFixture::AgentLog() const { return ReadWholeFile(logPath_); }
std::string AgentFixture::DevServerLog() const { return ReadWholeFile(Root() + "/devserver/devserver.log"); }

int AgentFixture::AgentLogCount(const std::string& message) const {
  // The closing quote makes the match exact: "relay handshake" does not count entries whose msg is
  // "relay handshake completed".
  return CountOf(AgentLog(), "\"msg\":\"" + message + "\"");
}

bool AgentFixture::WaitForAgentLog(const std::string& message, int n, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return AgentLogCount(message) >= n; }, timeout);
}

bool AgentFixture::WaitForHandshakes(int n, std::chrono::milliseconds timeout) const {
  return WaitForAgentLog("relay handshake completed", n, timeout);
}

AgentFixture::Exit AgentFixture::StopAgent(int sig, std::chrono::milliseconds timeout) {
  // With no running agent an empty Exit is returned, so stopping twice is harmless.
  if (!agent_ || agent_->pid <= 0) return {};
  ::kill(agent_->pid, sig);
  return WaitAgent(timeout);
}

AgentFixture::Exit AgentFixture::WaitAgent(std::chrono::milliseconds timeout) {
  if (!agent_ || agent_->pid <= 0) return {};
  return collect(agent_->Wait(timeout));
}

AgentFixture::Exit AgentFixture::collect(int status) {
  // The exit status is paired with everything the agent wrote to stdout and stderr.
  return Exit{status, agent_->Stdout(), agent_->Stderr()};
}

}  // namespace wexlam::testing
