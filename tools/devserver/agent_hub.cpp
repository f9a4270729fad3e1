/*
 * Keeps one AgentLink per agent id under one mutex, created on first Link and never removed; all
 * links share the hub's options, logger and a single FaultBudget, so the drop limit counts across
 * agents.
 */
#include "tools/devserver/agent_hub.h"
#include "internal/runtime/mutex.h"

#include <vector>

namespace wexlam::devserver {

AgentHub::AgentHub(RelayOptions options, runtime::LoggerPtr logger)
    : options_(std::move(options)), logger_(std::move(logger)), budget_(std::make_shared<FaultBudget>(options_.faults.dropLimit)) {}

AgentHub::~AgentHub() { Shutdown(); }

std::shared_ptr<AgentLink> AgentHub::Link(const std::string& agentID, std::int64_t userID) {
  runtime::LockGuard lock(mu_);
  auto& link = links_[agentID];
  // A later call for a known id returns the existing link; its userID argument is then ignored.
  if (!link) link = std::make_shared<AgentLink>(agentID, userID, options_, budget_, logger_);
  return link;
}

std::shared_ptr<AgentLink> AgentHub::Find(const std::string& agentID) const {
  runtime::LockGuard lock(mu_);
  auto it = links_.find(agentID);
  return it == links_.end() ? nullptr : it->second;
}

void AgentHub::Shutdown() {
  std::vector<std::shared_ptr<AgentLink>> links;
  {
    runtime::LockGuard lock(mu_);
    for (auto& [id, link] : links_) links.push_back(link);
  }
  for (auto& link : links) link->Shutdown();
}

}  // namespace wexlam::devserver
