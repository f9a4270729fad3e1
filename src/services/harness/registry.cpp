#include <map>

#include "internal/runtime/panic.h"
#include "internal/runtime/quote.h"
#include "services/harness/service.h"
#include "internal/runtime/mutex.h"

namespace wexlam::harness {

namespace v1 = dev::agent::v1;

const runtime::Error ErrUnsupportedHarness = runtime::NewError("unsupported harness");

namespace {

// The process-wide factory table. It is the one piece of global mutable
// state the agent keeps: written by the start command before any harness is
// selected, read by every selection afterwards.
struct FactoryRegistry {
  runtime::SharedMutex registryMu;
  std::map<v1::Harness, Factory> registry GUARDED_BY(registryMu);
};

FactoryRegistry& Registry() {
  static FactoryRegistry instance;
  return instance;
}

}  // namespace

void Register(v1::Harness harness, Factory factory) {
  if (!factory) runtime::Panic("harness: registered factory is nil");
  FactoryRegistry& r = Registry();
  runtime::UniqueLock lock(r.registryMu);
  if (r.registry.contains(harness)) {
    runtime::Panic(fmt::format("harness: Register called twice for harness {}", v1::Harness_Name(harness)));
  }
  r.registry.emplace(harness, std::move(factory));
}

runtime::Result<ServicePtr> NewSelectedHarness(runtime::LoggerPtr logger, RunnerPtr runner, v1::Harness harness) {
  Factory factory;
  {
    FactoryRegistry& r = Registry();
    runtime::SharedLock lock(r.registryMu);
    auto it = r.registry.find(harness);
    if (it != r.registry.end()) factory = it->second;
  }
  if (!factory) {
    return runtime::Fail(
        runtime::Errorf("unsupported or unregistered harness {}", runtime::Quote(v1::Harness_Name(harness))));
  }
  // Called outside the lock: a factory discovers its tool on disk and may
  // take its time.
  return factory(std::move(logger), std::move(runner));
}

}  // namespace wexlam::harness
