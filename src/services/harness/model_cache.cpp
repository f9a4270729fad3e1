/*
 * Keeps one model list behind a shared mutex, stamped with the time Set stored it; Get treats an
 * empty or stale list as a miss.
 */
#include "services/harness/model_cache.h"
#include "internal/runtime/mutex.h"


namespace wexlam::harness {

ModelListCache::ModelListCache(NowFunc now) : now_(std::move(now)) {}

runtime::Clock::time_point ModelListCache::Now() const { return now_ ? now_() : runtime::Clock::now(); }

std::optional<std::vector<ModelInfo>> ModelListCache::Get() const {
  runtime::SharedLock lock(mu_);
  if (items_.empty() || Now() - fetchedAt_ > kTTL) return std::nullopt;
  return items_;
}

void ModelListCache::Set(std::vector<ModelInfo> items) {
  // The clock is read before locking, so an injected now_ never runs under the exclusive lock.
  auto at = Now();
  runtime::UniqueLock lock(mu_);
  items_ = std::move(items);
  fetchedAt_ = at;
}

void ModelListCache::Clear() {
  runtime::UniqueLock lock(mu_);
  items_.clear();
  fetchedAt_ = {};
}

}  // namespace wexlam::harness
