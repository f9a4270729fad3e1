// Every agent the relay has met, by agent id. A link is created when its
// agent first connects and kept for the server's life, so that phone
// sessions and unacknowledged frames survive the agent's reconnects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/runtime/log.h"
#include "tools/devserver/agent_link.h"
#include "internal/runtime/mutex.h"

namespace wexlam::devserver {

class AgentHub {
 public:
  AgentHub(RelayOptions options, runtime::LoggerPtr logger);
  ~AgentHub();
  AgentHub(const AgentHub&) = delete;
  AgentHub& operator=(const AgentHub&) = delete;

  const RelayOptions& Options() const { return options_; }
  const runtime::LoggerPtr& Logger() const { return logger_; }

  // The agent's link, created on first use. REQUIRES: userID is the user
  // the agent id names (checked by the caller against the bearer token).
  std::shared_ptr<AgentLink> Link(const std::string& agentID, std::int64_t userID);
  // The agent's link if it has ever connected, else nullptr.
  std::shared_ptr<AgentLink> Find(const std::string& agentID) const;

  // Ends every tunnel and session.
  void Shutdown();

 private:
  const RelayOptions options_;
  const runtime::LoggerPtr logger_;
  const std::shared_ptr<FaultBudget> budget_;
  mutable runtime::Mutex mu_;
  std::map<std::string, std::shared_ptr<AgentLink>> links_ GUARDED_BY(mu_);
};

}  // namespace wexlam::devserver
