#include "services/update/version_probe.h"

#include <sstream>

#include "internal/process/child_process.h"
#include "internal/process/lookpath.h"
#include "internal/process/runner.h"
#include "internal/runtime/quote.h"

namespace wexlam::update {

namespace {

constexpr std::string_view kNotInstalled = ": not installed";

process::Outcome runVersion(const runtime::Context& ctx, const std::string& path, bool isolate) {
  process::Request req;
  if (isolate) {
    // A user namespace mapped to our own user, with a network namespace that
    // has nothing but a loopback device that is down.
    req.Binary = "unshare";
    req.Args = {"--user", "--map-root-user", "--net", "--", path, "version"};
  } else {
    req.Binary = path;
    req.Args = {"version"};
  }
  return process::ExecRunner().Run(ctx, req);
}

}  // namespace

std::optional<std::string> JudgeVersionOutput(std::string_view output, const semver::Version& target) {
  const std::string want = target.String();
  std::optional<std::string> reported;
  std::istringstream words{std::string(output)};
  std::string word;
  while (words >> word) {
    if (word == want) return std::nullopt;
    if (!reported && word.size() > 1 && word[0] == 'v' && semver::Parse(word)) reported = word;
  }
  if (reported) return "the downloaded executable reports " + *reported + ", not " + want;
  std::string shown(runtime::TrimSpace(output).substr(0, 200));
  return "the downloaded executable does not report a version (" + runtime::Quote(shown) + "), not " + want;
}

runtime::Status CheckReportedVersion(const runtime::Context& parent, const std::string& path,
                                     const semver::Version& target) {
  auto [ctx, cancel] = runtime::WithTimeout(parent, kVersionProbeTimeout);
  const bool canIsolate = static_cast<bool>(process::LookPath("unshare"));
  process::Outcome out = runVersion(ctx, path, canIsolate);
  // Where user namespaces are not allowed, unshare itself fails before the
  // executable runs; ask it directly then.
  if (canIsolate && !out.Ok() && out.result.Stderr.starts_with("unshare: ") && !ctx.Done()) {
    out = runVersion(ctx, path, false);
  }
  if (!out.Ok()) {
    // The exit status alone: the command line would name the namespace
    // wrapper rather than the download.
    const auto* exit = runtime::As<process::ExitError>(*out.err);
    runtime::Error cause = ctx.Err() && !parent.Done() ? runtime::NewError("no answer within the time limit")
                           : exit != nullptr           ? runtime::NewError(exit->Message())
                                                       : *out.err;
    return runtime::Fail(runtime::Wrapf(cause, "the downloaded executable could not tell its version: {}{}", cause,
                                        kNotInstalled));
  }
  if (auto mismatch = JudgeVersionOutput(out.result.Stdout, target)) {
    return runtime::Fail(runtime::NewError(*mismatch + std::string(kNotInstalled)));
  }
  return runtime::Ok();
}

}  // namespace wexlam::update
