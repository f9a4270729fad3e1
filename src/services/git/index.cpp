// Changing the index and the work tree: whole files with add / reset /
// rm --cached, pieces of a diff with git apply.
#include <unordered_set>

#include "internal/runtime/quote.h"
#include "services/git/git.h"

namespace wexlam::git {

runtime::Status ApplyGitPatch(const process::GitProxy& proxy, const std::string& directory, std::string_view patch,
                              std::string_view mode) {
  auto root = ResolveGitRepoRoot(proxy, directory);
  if (!root) return runtime::Fail(root.error());
  std::string_view body = runtime::TrimSpace(patch);
  if (body.empty()) return runtime::Fail(runtime::NewError("git patch is empty"));

  std::vector<std::string> args = {"apply", "--unidiff-zero", "--recount", "--whitespace=nowarn", "--allow-empty"};
  if (mode == "stage") {
    args.emplace_back("--cached");
  } else if (mode == "unstage") {
    args.emplace_back("--reverse");
    args.emplace_back("--cached");
  } else if (mode == "discard") {
    args.emplace_back("--reverse");
  } else {
    return runtime::Fail(runtime::Errorf("unsupported git patch mode {}", runtime::Quote(mode)));
  }

  std::string input(body);
  input.push_back('\n');
  const auto start = runtime::Clock::now();
  process::Outcome r = proxy.RunWithStdin(*root, kCommandTimeout, input, args);
  if (runtime::Clock::now() - start >= kCommandTimeout) return runtime::Fail(runtime::NewError("git apply timed out"));
  if (r.Ok()) return runtime::Ok();
  std::string msg = commandOutputMessage(r.result.Stdout, r.result.Stderr);
  if (!msg.empty()) return runtime::Fail(runtime::Errorf("git apply failed: {}", msg));
  return runtime::Fail(runtime::Wrapf(*r.err, "git apply failed: {}", r.err->Message()));
}

runtime::Result<std::vector<std::string>> normalizeGitPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& p : paths) {
    std::string_view t = runtime::TrimSpace(p);
    if (t.empty() || seen.contains(t)) continue;
    seen.insert(t);  // a view into `paths`, which outlives this call
    out.emplace_back(t);
  }
  if (out.empty()) return runtime::Fail(runtime::NewError("git file path list is empty"));
  return out;
}

runtime::Status updateGitIndex(const process::GitProxy& proxy, const std::string& directory,
                               const std::vector<std::string>& paths, std::string_view mode) {
  auto root = ResolveGitRepoRoot(proxy, directory);
  if (!root) return runtime::Fail(root.error());
  auto cleaned = normalizeGitPaths(paths);
  if (!cleaned) return runtime::Fail(cleaned.error());

  std::vector<std::string> args;
  if (mode == "stage") {
    args = {"add", "--"};
  } else if (mode == "unstage") {
    auto head = gitHeadExists(proxy, *root);
    if (!head) return runtime::Fail(head.error());
    args = *head ? std::vector<std::string>{"reset", "HEAD", "--"} : std::vector<std::string>{"rm", "--cached", "--"};
  } else {
    return runtime::Fail(runtime::Errorf("unsupported git index mode {}", runtime::Quote(mode)));
  }
  args.insert(args.end(), cleaned->begin(), cleaned->end());
  auto out = runGitCommand(proxy, *root, kCommandTimeout, args);
  if (!out) return runtime::Fail(out.error());
  return runtime::Ok();
}

}  // namespace wexlam::git
