// The whole system on loopback for end-to-end tests: the development server
// (with any extra switches and bridges) on a port the system picks, a
// development user, and the agent's test build pointed at that server and
// logged in as that user on a private home, started with the Claude harness
// (the stand-in tool from tests/fixtures) in a workspace of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/devserver.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::testing {

class AgentFixture {
 public:
  struct Options {
    // Extra devserver switches: fault injection, --ping-interval, ...
    std::vector<std::string> devserverArgs;
    // One bridge per letter ('p' proxy, 's' SOCKS5), each on a free port.
    std::string bridges;
    // Fills the workspace before the agent starts.
    std::function<void(const std::string& workspace)> prepareWorkspace;
    // Extra environment of the agent.
    std::map<std::string, std::string> env;
    // Wait until the agent serves /ws and keep a connection to it.
    bool connectLocal = true;
    // Wait until the agent has completed its first relay handshake.
    bool waitForRelay = false;
    // The --harness value; the stand-in tools' paths are set for every harness.
    std::string harness = "claude";
    // Serve HTTPS with a certificate of a test CA, which the agent is given
    // through WEXLAMDEV_CA_CERT.
    bool tls = false;
  };

  struct Exit {
    int status = -1;  // exit status, 128+signal, -1 when it did not end in time
    std::string out, err;
  };

  // Starts everything; nullptr with the reason in `error` when a part does
  // not come up.
  static std::unique_ptr<AgentFixture> Start(Options options, std::string* error);
  ~AgentFixture();
  AgentFixture(const AgentFixture&) = delete;
  AgentFixture& operator=(const AgentFixture&) = delete;

  const std::string& Root() const { return tmp_.path(); }
  const std::string& Workspace() const { return workspace_; }
  const std::string& Token() const { return token_; }
  // The id the agent calls itself on the relay.
  const std::string& AgentID() const { return agentID_; }
  int AgentPort() const { return agentPort_; }
  // The development server's port and base URL (what the agent talks to).
  int DevServerPort() const { return devPort_; }
  const std::string& DevServerURL() const { return devURL_; }
  // The test CA's certificate when Options::tls.
  const std::string& CACert() const { return caCert_; }
  // The port the agent's SOCKS5 server got (the fixture asks for a free
  // one); 0 when the agent did not say.
  int SocksPort() const;
  // The running agent's process id (0 when there is none).
  int AgentPid() const { return agent_ ? agent_->pid : 0; }
  // The listening port of the i-th bridge of Options::bridges.
  int BridgePort(size_t i) const { return bridgePorts_.at(i); }
  // The /ws connection (null unless Options::connectLocal).
  WsClient* Local() const { return local_.get(); }
  void CloseLocal() { local_.reset(); }

  // A phone coding session: /phone/coding for this agent with the user's
  // token; null when refused (the status in `status`).
  std::unique_ptr<WsClient> ConnectPhone(int* status = nullptr) const;
  // The same for a phone that keeps its session id (32 hex digits).
  std::unique_ptr<WsClient> ConnectPhoneWithSession(const std::string& sessionID, int* status = nullptr) const;

  // Occurrences of `message` in the agent's log (agent.log).
  int AgentLogCount(const std::string& message) const;
  // Waits until the agent has completed `n` relay handshakes in its life.
  bool WaitForHandshakes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until `message` occurs `n` times in the agent's log.
  bool WaitForAgentLog(const std::string& message, int n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::string AgentLog() const;
  std::string DevServerLog() const;

  // Sends `sig` to the agent and collects how it ended.
  Exit StopAgent(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the agent to end on its own.
  Exit WaitAgent(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Stops the agent with SIGTERM (how it ended in `stopped`) and starts it
  // again on the same home, workspace and port; "" or why it did not come
  // back.
  std::string RestartAgent(Exit* stopped = nullptr);
  void StopDevServer() { devserver_.reset(); }

  static std::string FixturesDir();
  // Where the stand-in Claude tool logs its runs and writes the pids of
  // its long-running scenarios.
  std::string StandInRunLog() const { return Root() + "/runs.jsonl"; }
  std::string StandInPidFile() const { return Root() + "/pids"; }

 private:
  AgentFixture() = default;
  std::string start(Options& options);
  std::string startAgent();
  Exit collect(int status);

  TempDir tmp_;
  std::string workspace_, token_, agentID_, logPath_, devURL_, caCert_;
  int agentPort_ = 0;
  int devPort_ = 0;
  std::vector<int> bridgePorts_;
  std::unique_ptr<DevServer> devserver_;
  std::unique_ptr<ChildProcess> agent_;
  std::unique_ptr<WsClient> local_;
  std::map<std::string, std::string> agentEnv_;
  bool connectLocal_ = true;
  std::string harness_ = "claude";
};

}  // namespace wexlam::testing
