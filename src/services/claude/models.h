// Model selection for the Claude Code tool: the documented model table, the
// list shown to the user, and how a model reaches the tool (command line and
// environment).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/harness/service.h"

namespace wexlam::claude {

// The model id that leaves the choice to the tool; never passed to it.
inline constexpr std::string_view kDefaultModel = "default";

// The fixed head of every model list, in order.
const std::vector<harness::ModelInfo>& documentedModels();

// A model id as the adapter keeps it: trimmed, "default" when blank.
std::string NormalizeModel(std::string_view id);

// Appends (id, name) unless `id` is blank or already listed (ids compared
// trimmed; a blank listed id counts as "default").
void appendModelIfMissing(std::vector<harness::ModelInfo>& list, std::string_view id, std::string_view name);

// The command line of one prompt, without the program name. The prompt
// itself is not on it: the tool reads it from standard input in print mode,
// where neither its size nor a NUL character can cut it and it does not show
// in the process list.
std::vector<std::string> PromptArgs(std::string_view model);

// `environment` ("NAME=value" entries) without any ANTHROPIC_MODEL entry,
// plus ANTHROPIC_MODEL=<model> when the model is not "default".
std::vector<std::string> withModelEnv(std::vector<std::string> environment, std::string_view model);

}  // namespace wexlam::claude
