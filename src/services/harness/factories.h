// Registration of the adapter factories in the order the start command
// uses. The adapters live in their own libraries (which depend on this one),
// so the caller hands their factories in.
#pragma once

#include "services/harness/service.h"

namespace wexlam::harness {

struct HarnessFactories {
  Factory claude{};   // HARNESS_CLAUDE_CODE
  Factory copilot{};  // HARNESS_COPILOT
  Factory cursor{};   // HARNESS_CURSOR
  Factory gemini{};   // HARNESS_GEMINI_CLI
};

// Registers, in this order, the Claude Code, Copilot, Cursor and Gemini
// factories. A member left empty is an adapter this build does not have and
// is not registered (selecting that harness then fails as unregistered).
void RegisterFactories(const HarnessFactories& factories);

}  // namespace wexlam::harness
