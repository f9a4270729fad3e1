/*
 * Keeps the port forwards in a map keyed by an ID derived from protocol, host and port, so
 * registering the same target again replaces its record instead of adding one. A shared mutex
 * guards the map: List and Lookup take it shared, Upsert and Delete exclusive. Log lines are
 * written after the lock is released, and nothing outlives the process.
 */
#include "services/portforward/manager.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "internal/ioutils/digest.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/mutex.h"

namespace wexlam::portforward {

std::string buildPortForwardID(std::string_view protocol, std::string_view host, uint32_t port) {
  return ioutils::Sha1Hex(fmt::format("{}:{}:{}", protocol, host, port)).substr(0, 16);
}

memoryPortForwardManager::memoryPortForwardManager(runtime::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : runtime::DefaultLogger()) {}

runtime::Result<std::vector<PortForwardRecord>> memoryPortForwardManager::List(const runtime::Context&) const {
  std::vector<PortForwardRecord> out;
  {
    // Copies under the shared lock and sorts after releasing it, which keeps the lock short.
    runtime::SharedLock lock(mu_);
    out.reserve(forwards_.size());
    for (const auto& [id, rec] : forwards_) out.push_back(rec);
  }
  std::sort(out.begin(), out.end(), [](const PortForwardRecord& a, const PortForwardRecord& b) {
    // std::sort is not stable, so records equal in port, protocol and label (different hosts) come
    // out in no fixed order.
    return std::tie(a.LocalPort, a.Protocol, a.Label) < std::tie(b.LocalPort, b.Protocol, b.Label);
  });
  return out;
}

runtime::Result<PortForwardRecord> memoryPortForwardManager::Upsert(const runtime::Context&,
                                                                    const UpsertPortForwardParams& params) {
  std::string host(runtime::TrimSpace(params.LocalHost));
  std::string protocol = runtime::ToLower(runtime::TrimSpace(params.Protocol));
  // " HTTPS " becomes "https"; an empty protocol means "http".
  if (protocol.empty()) protocol = "http";
  const bool protocolOK = protocol == "http" || protocol == "https";

  // The port is checked first, so a bad port is reported even when the protocol is bad too.
  if (params.LocalPort == 0 || params.LocalPort > 65535) {
    return runtime::Fail(runtime::NewError("local_port must be between 1 and 65535"));
  }
  if (!protocolOK) return runtime::Fail(runtime::NewError("protocol must be http or https"));
  if (host.empty()) host = "127.0.0.1";
  // Only spaces, slashes and backslashes are refused; the host is not otherwise checked.
  if (host.find_first_of(" /\\") != std::string::npos) {
    return runtime::Fail(runtime::NewError("local_host must be a hostname or IP address"));
  }
  // The range check above makes the narrowing cast lossless.
  const auto port = static_cast<uint32_t>(params.LocalPort);
  std::string label(runtime::TrimSpace(params.Label));
  // Port 8080 with no label gets "Port 8080".
  if (label.empty()) label = fmt::format("Port {}", port);

  PortForwardRecord rec{buildPortForwardID(protocol, host, port), std::move(label), std::move(host), port,
                        std::move(protocol)};
  {
    runtime::UniqueLock lock(mu_);
    // Same ID means same protocol, host and port, so overwriting can change only the label.
    forwards_[rec.ID] = rec;
  }
  logger_->Info("Port forward saved", {{"id", rec.ID},
                                       {"protocol", rec.Protocol},
                                       {"host", rec.LocalHost},
                                       {"port", boost::json::value(rec.LocalPort)}});
  return rec;
}

runtime::Status memoryPortForwardManager::Delete(const runtime::Context&, std::string_view rawID) {
  const std::string_view id = runtime::TrimSpace(rawID);
  // The ID is trimmed first, so " abc " finds "abc".
  if (id.empty()) return runtime::Fail(runtime::NewError("id cannot be empty"));
  {
    runtime::UniqueLock lock(mu_);
    auto it = forwards_.find(id);
    if (it == forwards_.end()) {
      return runtime::Fail(runtime::Errorf("port forward {} not found", runtime::Quote(id)));
    }
    forwards_.erase(it);
  }
  logger_->Info("Port forward removed", {{"id", id}});
  return runtime::Ok();
}

std::optional<PortForwardRecord> memoryPortForwardManager::Lookup(std::string_view rawID) const {
  const std::string_view id = runtime::TrimSpace(rawID);
  // Returns nothing for an empty ID without taking the lock.
  if (id.empty()) return std::nullopt;
  runtime::SharedLock lock(mu_);
  auto it = forwards_.find(id);
  if (it == forwards_.end()) return std::nullopt;
  // Returns a copy, so the caller's record does not change when the entry is later replaced or
  // removed.
  return it->second;
}

std::unique_ptr<PortForwardManager> NewPortForwardManager(runtime::LoggerPtr logger) {
  return std::make_unique<memoryPortForwardManager>(std::move(logger));
}

}  // namespace wexlam::portforward
