// Locating a harness tool on the machine.
#pragma once

#include <optional>
#include <string>

#include "internal/runtime/error.h"

namespace wexlam::process {

struct Application {
  std::string Name;                         // executable name looked up in PATH
  std::optional<std::string> EnvVar;        // variable that may give the tool's path
  std::optional<std::string> AbsolutePath;  // fixed path that overrides everything
  std::string Path;                         // what discoverPath found

  // The first rule that applies: a non-blank AbsolutePath (it must exist);
  // the variable named by EnvVar when it is set and non-empty (the path it
  // names must exist; PATH is then not searched); a search of PATH.
  runtime::Result<std::string> discoverPath() const;
};

}  // namespace wexlam::process
