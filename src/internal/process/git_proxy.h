// Runs the git program with a time limit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/process/runner.h"

namespace wexlam::process {

class GitProxy {
 public:
  explicit GitProxy(std::shared_ptr<const Runner> runner) : runner_(std::move(runner)) {}

  // Runs `git args...` in rootDir under a fresh context that ends after
  // `timeout` (git is then killed and the outcome carries a CommandError with
  // exit code -1). The outcome is the runner's, unchanged.
  Outcome Run(const std::string& rootDir, runtime::Clock::duration timeout,
              const std::vector<std::string>& args) const;
  Outcome RunWithStdin(const std::string& rootDir, runtime::Clock::duration timeout, const std::string& stdinText,
                       const std::vector<std::string>& args) const;

 private:
  std::shared_ptr<const Runner> runner_;
};

}  // namespace wexlam::process
