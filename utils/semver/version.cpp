/*
 * Parses, prints and orders agent version strings. Parse walks a Scanner through "v", three
 * dot-separated numbers and the optional "-rc.N" and "-dev" suffixes, and any mismatch gives the
 * same failure. String writes that shape back out. LessThan compares the three numbers, then the
 * stage from StageRank, then the RC number.
 */
#include "utils/semver/version.h"

#include <charconv>
#include <optional>
#include <tuple>

#include <fmt/format.h>

namespace wexlam::semver {
namespace {

// A left-to-right reader over the version text; each step consumes its token
// only when it matches.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // One or more ASCII digits that fit an int (leading zeros allowed).
  std::optional<int> Number() {
    // Digits are found first and converted second, so a run too large for an int fails in
    // from_chars and leaves pos_ where it was; for example, "v99999999999.0.0" fails to parse.
    size_t end = pos_;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    if (end == pos_) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars(s_.data() + pos_, s_.data() + end, value);
    if (ec != std::errc() || ptr != s_.data() + end) return std::nullopt;
    pos_ = end;
    return value;
  }

  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Ordering of the release stage for equal version numbers.
int StageRank(const Version& v) {
  // Dev is tested before IsRC, so "v1.2.3-rc.1-dev" ranks with the development builds.
  if (v.Dev) return 0;
  if (v.IsRC) return 1;
  return 2;
}

}  // namespace

runtime::Result<Version> Parse(std::string_view text) {
  auto invalid = [&] { return runtime::Fail(runtime::Errorf("invalid version format: {}", text)); };
  Scanner in(text);
  Version v;
  if (!in.Literal("v")) return invalid();
  std::optional<int> major = in.Number();
  if (!major || !in.Literal(".")) return invalid();
  std::optional<int> minor = in.Number();
  if (!minor || !in.Literal(".")) return invalid();
  std::optional<int> patch = in.Number();
  if (!patch) return invalid();
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  // The suffixes are tried in a fixed order, so "v1.2.3-dev-rc.1" consumes "-dev" and then fails
  // the AtEnd check.
  if (in.Literal("-rc.")) {
    std::optional<int> rc = in.Number();
    if (!rc) return invalid();
    v.IsRC = true;
    v.RC = *rc;
  }
  if (in.Literal("-dev")) v.Dev = true;
  if (!in.AtEnd()) return invalid();
  return v;
}

std::string String(const Version& v) {
  std::string out = fmt::format("v{}.{}.{}", v.Major, v.Minor, v.Patch);
  if (v.IsRC) out += fmt::format("-rc.{}", v.RC);
  if (v.Dev) out += "-dev";
  return out;
}

std::string Version::String() const { return semver::String(*this); }

bool LessThan(const Version& a, const Version& b) {
  // For example, v1.2.3-rc.2 against v1.2.3 compares rank 1 with rank 2, so the candidate is
  // older. v1.2.3-dev against v1.2.3-rc.1-dev ties on rank 0 and then compares RC 0 with 1.
  return std::tuple(a.Major, a.Minor, a.Patch, StageRank(a), a.RC) <
         std::tuple(b.Major, b.Minor, b.Patch, StageRank(b), b.RC);
}

}  // namespace wexlam::semver
