// A short-lived cache of a harness's model list: opening a session only to
// read the models costs a whole child process, so a list is reused for a
// while.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "internal/runtime/context.h"
#include "services/harness/service.h"
#include "internal/runtime/mutex.h"

namespace wexlam::harness {

class ModelListCache {
 public:
  // A list older than this is a miss.
  static constexpr auto kTTL = std::chrono::seconds(30);

  using NowFunc = std::function<runtime::Clock::time_point()>;

  // An empty cache. `now` replaces the clock (tests move time forward).
  explicit ModelListCache(NowFunc now = {});

  // A copy of the list when it is non-empty and at most kTTL old.
  std::optional<std::vector<ModelInfo>> Get() const;
  // Stores a copy of the list, fetched now.
  void Set(std::vector<ModelInfo> items);
  void Clear();

 private:
  runtime::Clock::time_point Now() const;

  const NowFunc now_;
  mutable runtime::SharedMutex mu_;
  std::vector<ModelInfo> items_ GUARDED_BY(mu_);
  runtime::Clock::time_point fetchedAt_ GUARDED_BY(mu_){};
};

}  // namespace wexlam::harness
