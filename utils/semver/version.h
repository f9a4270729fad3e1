// The semantic version of the agent and of update releases: vMAJOR.MINOR.PATCH
// with an optional "-rc.N" (release candidate) and an optional "-dev"
// (development build) suffix, in that order.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::semver {

struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  int RC = 0;  // meaningful only when IsRC is set
  bool IsRC = false;
  bool Dev = false;

  // Same as semver::String(*this).
  std::string String() const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Parses "vX.Y.Z", "vX.Y.Z-rc.N", "vX.Y.Z-dev" and "vX.Y.Z-rc.N-dev". The
// leading "v" is required. Fails with "invalid version format: <text>" when
// the text has another shape or a number does not fit an int.
runtime::Result<Version> Parse(std::string_view text);

// "v%d.%d.%d", then "-rc.%d" when IsRC, then "-dev" when Dev.
std::string String(const Version& v);

// True when a is older than b: major, minor and patch decide first; with
// those equal a development build is older than a release candidate, which
// is older than a release; two candidates compare by their RC number.
bool LessThan(const Version& a, const Version& b);

}  // namespace wexlam::semver
