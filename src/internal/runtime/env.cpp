/*
 * Reads variables straight from the process environment with getenv; ProcessEnv hands out
 * LookupEnv as the EnvLookup seam.
 */
#include "internal/runtime/env.h"

#include <cstdlib>

#include "internal/runtime/quote.h"

namespace wexlam::runtime {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string EnvTrimmed(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(TrimSpace(v));
}

EnvLookup ProcessEnv() { return LookupEnv; }

}  // namespace wexlam::runtime
