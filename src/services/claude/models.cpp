/*
 * Holds the Claude model table and turns a chosen id into list entries, command-line arguments and
 * environment entries. "default" adds neither a --model argument nor an ANTHROPIC_MODEL entry.
 */
#include "services/claude/models.h"

#include <algorithm>

#include "internal/runtime/quote.h"

namespace wexlam::claude {

const std::vector<harness::ModelInfo>& documentedModels() {
  // A function-local static, built once on first use and shared by every caller.
  static const std::vector<harness::ModelInfo> models = {
      {"default", "Default"},
      {"best", "Best"},
      {"sonnet", "Sonnet"},
      {"opus", "Opus"},
      {"haiku", "Haiku"},
      {"sonnet[1m]", "Sonnet (1M context)"},
      {"opus[1m]", "Opus (1M context)"},
      {"opusplan", "Opus plan"},
  };
  return models;
}

std::string NormalizeModel(std::string_view id) {
  std::string_view trimmed = runtime::TrimSpace(id);
  return std::string(trimmed.empty() ? kDefaultModel : trimmed);
}

void appendModelIfMissing(std::vector<harness::ModelInfo>& list, std::string_view id, std::string_view name) {
  std::string_view wanted = runtime::TrimSpace(id);
  if (wanted.empty()) return;
  // Listed ids are normalised, so a blank listed id matches "default". With "sonnet" listed, "
  // sonnet " is not appended; an id that is appended keeps its untrimmed form.
  bool listed = std::any_of(list.begin(), list.end(),
                            [&](const harness::ModelInfo& m) { return NormalizeModel(m.ID) == wanted; });
  if (!listed) list.push_back(harness::ModelInfo{std::string(id), std::string(name)});
}

std::vector<std::string> PromptArgs(std::string_view model) {
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-mode",
                                   "bypassPermissions",
                                   "--no-session-persistence"};
  // The comparison is exact, so only the normalised "default" omits --model.
  if (model != kDefaultModel) {
    args.emplace_back("--model");
    args.emplace_back(model);
  }
  return args;
}

std::vector<std::string> withModelEnv(std::vector<std::string> environment, std::string_view model) {
  // An inherited entry is removed even for "default": ANTHROPIC_MODEL=opus with model "default"
  // leaves no entry, so the tool picks its own model.
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("ANTHROPIC_MODEL="); });
  if (model != kDefaultModel) environment.push_back("ANTHROPIC_MODEL=" + std::string(model));
  return environment;
}

}  // namespace wexlam::claude
