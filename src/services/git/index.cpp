// Changing the index and the work tree: whole files with add / reset /
// rm --cached, pieces of a diff with git apply.
#include <cctype>
#include <unordered_set>

#include "internal/runtime/quote.h"
#include "services/git/git.h"

namespace wexlam::git {

namespace {

// The patch as git apply reads it: leading white space and trailing line
// feeds removed, then one line feed. A last line keeps its carriage return
// and trailing blanks (they are content). When the last file's patch is
// binary, the empty line that closes its data is restored, since cutting
// the text at its end removes it.
std::string patchInput(std::string_view patch) {
  size_t begin = 0;
  while (begin < patch.size() && std::isspace(static_cast<unsigned char>(patch[begin])) != 0) ++begin;
  std::string_view body = patch.substr(begin);
  while (body.ends_with('\n')) body.remove_suffix(1);
  std::string input(body);
  input.push_back('\n');
  size_t lastFile = input.rfind("diff --git ");
  if (input.find("\nGIT binary patch\n", lastFile == std::string::npos ? 0 : lastFile) != std::string::npos) {
    input.push_back('\n');
  }
  return input;
}

}  // namespace

runtime::Status ApplyGitPatch(const process::GitProxy& proxy, const std::string& directory, std::string_view patch,
                              std::string_view mode) {
  auto root = ResolveGitRepoRoot(proxy, directory);
  if (!root) return runtime::Fail(root.error());
  if (runtime::TrimSpace(patch).empty()) return runtime::Fail(runtime::NewError("git patch is empty"));
  const std::string input = patchInput(patch);

  // Without --allow-empty: a text git finds no change in (a cut that lost
  // its hunks, a damaged binary block) is refused instead of "applied".
  std::vector<std::string> args = {"apply", "--unidiff-zero", "--recount", "--whitespace=nowarn"};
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
