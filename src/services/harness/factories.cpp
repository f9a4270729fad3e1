/*
 * Registers each non-empty adapter factory the caller supplies with the harness registry, in the
 * array's fixed order.
 */
#include "services/harness/factories.h"

#include <utility>

namespace wexlam::harness {

namespace v1 = dev::agent::v1;

void RegisterFactories(const HarnessFactories& factories) {
  const std::pair<v1::Harness, const Factory*> inOrder[] = {
      {v1::HARNESS_CLAUDE_CODE, &factories.claude},
      {v1::HARNESS_COPILOT, &factories.copilot},
      {v1::HARNESS_CURSOR, &factories.cursor},
      {v1::HARNESS_GEMINI_CLI, &factories.gemini},
  };
  for (const auto& [harness, factory] : inOrder) {
    // Register aborts on an empty factory, hence the check.
    if (*factory) Register(harness, *factory);
  }
}

}  // namespace wexlam::harness
