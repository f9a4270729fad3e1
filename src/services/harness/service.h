// The contract every harness adapter implements, and the registry that maps
// the API's Harness value to the factory building that adapter.
//
// A harness is an AI coding command-line tool run as a child process. The
// agent serves exactly one harness; the start command registers the
// factories and the service container selects one with NewSelectedHarness.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/process/runner.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "wexlam/dev/agent/v1/common.pb.h"

namespace wexlam::harness {

// One selectable model of a harness.
struct ModelInfo {
  std::string ID;    // as the harness understands it (given back to SetModel / SendPrompt)
  std::string Name;  // display name

  bool operator==(const ModelInfo&) const = default;
};

// What ListModels reports: the models the user may choose and the adapter's
// current model id.
struct ModelList {
  std::vector<ModelInfo> Models;
  std::string CurrentModel;
};

// Receives one piece of text produced by the harness. Calls are made one at
// a time and in order; an empty function means nobody listens.
using ChunkCallback = std::function<void(std::string_view chunk)>;

// A harness adapter. Implementations are safe for concurrent use: prompts,
// listings and Cancel may come from different tasks at once.
class Service {
 public:
  virtual ~Service() = default;

  // Stops the prompt running under `requestID`; an unknown id is ignored.
  virtual void Cancel(std::string_view requestID) = 0;

  // The models the user may choose and the current model id.
  virtual runtime::Result<ModelList> ListModels(const runtime::Context& ctx) = 0;

  // Runs one prompt to completion (finished, failed or cancelled). Text is
  // handed to `onChunk` chunk by chunk, in order. `workingDir` may be blank
  // (see ResolveWorkingDir). An absent `modelID` means the current model; a
  // present one applies to this prompt only. A cancelled prompt returns the
  // context's error.
  virtual runtime::Status SendPrompt(const runtime::Context& ctx, std::string_view requestID,
                                     std::string_view workingDir, std::string_view prompt,
                                     const std::optional<std::string>& modelID,
                                     const ChunkCallback& onChunk) = 0;

  // Makes `modelID` the current model; returns the id selected.
  virtual runtime::Result<std::string> SetModel(const runtime::Context& ctx,
                                                std::string_view modelID) = 0;

  // Asks the harness tool to update itself; true on success.
  virtual runtime::Result<bool> Update() = 0;

  // The harness tool's version text.
  virtual runtime::Result<std::string> Version() = 0;
};

using ServicePtr = std::shared_ptr<Service>;
using RunnerPtr = std::shared_ptr<const process::Runner>;

// Builds one adapter; every call builds a new one. An adapter whose tool
// cannot be found fails here.
using Factory = std::function<runtime::Result<ServicePtr>(runtime::LoggerPtr logger, RunnerPtr runner)>;

// "unsupported harness": a request named a harness other than the one this
// agent serves. Compared by identity.
extern const runtime::Error ErrUnsupportedHarness;

// Adds the factory for `harness` to the process-wide registry. A null
// factory or a second registration for the same harness is a programming
// error and aborts the program.
void Register(dev::agent::v1::Harness harness, Factory factory);

// Builds the adapter for `harness` with its registered factory (called
// outside the registry lock); the factory's result is returned unchanged.
// Without a factory: "unsupported or unregistered harness \"HARNESS_...\"".
runtime::Result<ServicePtr> NewSelectedHarness(runtime::LoggerPtr logger, RunnerPtr runner,
                                               dev::agent::v1::Harness harness);

}  // namespace wexlam::harness
