// The port forward registry: the phone registers web servers of this
// machine (or hosts it reaches) and browses them under /ports/<id>/.
// Forwards live in memory for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "internal/runtime/mutex.h"

namespace wexlam::portforward {

struct PortForwardRecord {
  std::string ID{};  // 16 lower-case hex digits, from protocol, host and port
  std::string Label{};
  std::string LocalHost{};
  uint32_t LocalPort = 0;  // 1 to 65535
  std::string Protocol{};  // "http" or "https"

  bool operator==(const PortForwardRecord&) const = default;
};

// As received; Upsert checks and normalises it.
struct UpsertPortForwardParams {
  std::string Label{};
  std::string LocalHost{};
  uint64_t LocalPort = 0;  // wider than a port, so out-of-range values stay visible
  std::string Protocol{};
};

class PortForwardManager {
 public:
  virtual ~PortForwardManager() = default;
  // Sorted by port, then protocol, then label.
  virtual runtime::Result<std::vector<PortForwardRecord>> List(const runtime::Context& ctx) const = 0;
  // The stored record; a second upsert of the same protocol, host and port
  // replaces the first (only the label can differ).
  virtual runtime::Result<PortForwardRecord> Upsert(const runtime::Context& ctx,
                                                    const UpsertPortForwardParams& params) = 0;
  virtual runtime::Status Delete(const runtime::Context& ctx, std::string_view id) = 0;
  virtual std::optional<PortForwardRecord> Lookup(std::string_view id) const = 0;
};

// "<protocol>:<host>:<port>" hashed with SHA-1; the first 8 bytes in hex.
std::string buildPortForwardID(std::string_view protocol, std::string_view host, uint32_t port);

class memoryPortForwardManager final : public PortForwardManager {
 public:
  // A null logger uses the process's default logger.
  explicit memoryPortForwardManager(runtime::LoggerPtr logger);

  runtime::Result<std::vector<PortForwardRecord>> List(const runtime::Context& ctx) const override;
  runtime::Result<PortForwardRecord> Upsert(const runtime::Context& ctx, const UpsertPortForwardParams& params) override;
  runtime::Status Delete(const runtime::Context& ctx, std::string_view id) override;
  std::optional<PortForwardRecord> Lookup(std::string_view id) const override;

 private:
  runtime::LoggerPtr logger_;
  mutable runtime::SharedMutex mu_;
  std::map<std::string, PortForwardRecord, std::less<>> forwards_ GUARDED_BY(mu_);
};

std::unique_ptr<PortForwardManager> NewPortForwardManager(runtime::LoggerPtr logger);

}  // namespace wexlam::portforward
