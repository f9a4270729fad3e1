/*
 * Parses the start command's harness name: it trims the text, lowercases a copy and looks it up in
 * a fixed name table, so " Claude " yields HARNESS_CLAUDE_CODE and an unknown name fails.
 */
#include "config/harness_flag.h"

#include <string>

#include "internal/runtime/quote.h"

namespace wexlam::config {
namespace {

using dev::agent::v1::Harness;

// Both failure messages end with this list.
constexpr std::string_view kExpected = "(expected one of: copilot, cursor, claude, gemini)";

struct HarnessName {
  std::string_view name;
  Harness harness;
};
constexpr HarnessName kHarnessNames[] = {
    {"claude", dev::agent::v1::HARNESS_CLAUDE_CODE},
    {"cursor", dev::agent::v1::HARNESS_CURSOR},
    {"gemini", dev::agent::v1::HARNESS_GEMINI_CLI},
    {"copilot", dev::agent::v1::HARNESS_COPILOT},
};

}  // namespace

runtime::Result<Harness> ParseHarnessFlag(std::string_view text) {
  std::string_view trimmed = runtime::TrimSpace(text);
  if (trimmed.empty()) {
    return runtime::Fail(runtime::Errorf("harness is required {}", kExpected));
  }
  // Only the lookup uses the lowered copy; the error quotes `trimmed`, so "Codex" is reported in
  // the user's own case.
  std::string lower = runtime::ToLower(trimmed);
  for (const HarnessName& h : kHarnessNames) {
    if (lower == h.name) return h.harness;
  }
  return runtime::Fail(
      runtime::Errorf("unsupported harness {} {}", runtime::Quote(trimmed), kExpected));
}

}  // namespace wexlam::config
