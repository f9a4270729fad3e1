// Reading the process environment, and the lookup seam that lets tests give
// their own variables without changing the process's.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wexlam::runtime {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The variable's value as set (an empty one included); nullopt when unset.
std::optional<std::string> LookupEnv(const std::string& name);

// The value without surrounding white space; "" when unset.
std::string EnvTrimmed(const std::string& name);

// A lookup reading the process environment.
EnvLookup ProcessEnv();

}  // namespace wexlam::runtime
