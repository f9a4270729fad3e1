/*
 * Builds the text the harness receives. BuildWithContext resolves each context path against the
 * working directory and expands directories through walkTree. It screens walked entries with
 * skipReason and reads each file's head with readHead, keeping sets so that each file appears
 * once. BuildForHarness then passes the result through WithTranscriptReplay, which prepends the
 * finished conversation. Exceeding the file-count or byte limits fails the whole build instead of
 * cutting it.
 */
#include "services/chat/prompt_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/runtime/filepath.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"
#include "internal/workspace/containment.h"
#include "internal/workspace/paths.h"

namespace wexlam::chat {

using runtime::Fail;
using runtime::Quote;
using runtime::Result;
using runtime::TrimSpace;

namespace {

// WithTranscriptReplay appends these pieces in a fixed order: preamble, opening tag, messages,
// closing tag, continuation, then the request.
constexpr std::string_view kReplayPreamble =
    "You are continuing an existing Wexlam Dev conversation. The backend is replaying the prior transcript "
    "because the frontend may disconnect and the ACP session may need to be recreated. Treat the transcript "
    "below as the authoritative conversation history and continue naturally from it.\n\n";
constexpr std::string_view kTranscriptOpening = "<conversation>\n";
constexpr std::string_view kTranscriptClosing = "</conversation>\n\n";
constexpr std::string_view kSkippedOutside = "outside the working directory";
constexpr std::string_view kSkippedDirectoryLink = "link to a directory";
constexpr std::string_view kContinuation =
    "Continue from that conversation and answer the latest user request below.\n\n";

// The sorted names in `dir`, without "." and "..".
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(runtime::PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read afterwards to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(runtime::PathError("readdirent", dir, err));
  // std::string ordering compares bytes, which gives the byte order of names that
  // expandContextPath promises.
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk below `dir` (already known to be a directory).
runtime::Status walkTree(const std::string& root, const std::string& dir, std::vector<std::string>& files) {
  auto names = readDirNames(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    // Hidden names are skipped at every level below the start; the start itself is never tested.
    if (name.starts_with('.')) continue;
    std::string path = runtime::JoinPath(dir, name);
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not entered but listed like a file;
    // BuildWithContext later names it as skipped.
    if (::lstat(path.c_str(), &st) != 0) return Fail(runtime::PathError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkTree(root, path, files); !s) return s;
      continue;
    }
    // `files` is shared across the whole recursion, so the limit counts the tree's files together:
    // the 201st fails.
    if (files.size() >= kMaxContextFiles) {
      return Fail(runtime::Errorf("context directory {} includes more than {} files", Quote(root), kMaxContextFiles));
    }
    files.push_back(std::move(path));
  }
  return runtime::Ok();
}

// The first kMaxContextFileBytes of the file. Opened without blocking, so a
// named pipe in a context directory reads as empty instead of hanging the
// request.
Result<std::string> readHead(const std::string& path) {
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail(runtime::PathError("open", path, errno));
  // At most kMaxContextFileBytes are read, and the string is shrunk to what arrived.
  std::string out(kMaxContextFileBytes, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With O_NONBLOCK, a pipe that has nothing to send yet returns EAGAIN, and the read keeps
      // the bytes so far.
      if (errno == EAGAIN) break;
      return Fail(runtime::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Why an entry found in an attached directory is not read, or nothing when
// it may be: it leads out of the working directory (through a symbolic
// link), or it is a link to a directory. Other failures are left to the
// read, which reports them.
std::optional<std::string_view> skipReason(const std::string& workingDir, const std::string& file) {
  // Only the outside-workspace error is a reason, recognised by its message text; any other
  // resolve failure falls through.
  if (auto inside = workspace::ResolvePath(workingDir, file);
      !inside && inside.error().Message() == workspace::kOutsideWorkspace) {
    return kSkippedOutside;
  }
  struct stat st {};
  // stat follows the link; walkTree already recursed into real directories, so a directory here
  // can only be a link to one.
  if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kSkippedDirectoryLink;
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> expandContextPath(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory given directly is walked, unlike one met inside a
  // walk.
  if (::stat(path.c_str(), &st) != 0) return Fail(runtime::PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{path};
  std::vector<std::string> files;
  if (auto s = walkTree(path, path, files); !s) return Fail(s.error());
  return files;
}

Result<std::string> PromptBuilder::BuildWithContext(std::string_view promptText,
                                                    const std::vector<std::string>& contextFilePaths) const {
  std::string prompt(TrimSpace(promptText));
  if (contextFilePaths.empty()) return prompt;
  const std::string workingDir = getWorkingDir_ ? getWorkingDir_() : std::string();

  std::vector<std::string> blocks;
  std::set<std::string> taken;
  std::set<std::string> skipped;
  size_t totalBytes = 0;
  for (const auto& raw : contextFilePaths) {
    std::string given(TrimSpace(raw));
    // Blank entries are ignored; a path that cannot be resolved fails the whole build.
    if (given.empty()) continue;
    auto resolved = workspace::ResolvePath(workingDir, given);
    if (!resolved) return Fail(resolved.error());
    auto files = expandContextPath(*resolved);
    if (!files) {
      return Fail(runtime::Wrapf(files.error(), "failed to expand context path {}: {}", Quote(given),
                                 files.error().Message()));
    }
    // Counts as walked unless expansion returned exactly the resolved path. A directory holding
    // only "a" gives {dir/a}, which differs from the resolved path, and an empty directory gives
    // nothing.
    const bool walked = files->size() != 1 || files->front() != *resolved;
    for (const auto& file : *files) {
      // A file reached through two context paths, or already skipped, is handled only the first
      // time.
      if (taken.contains(file) || skipped.contains(file)) continue;
      if (walked) {
        // Entries found by the walk pass the same test as a path given
        // directly; one that fails, or a link to a directory (the walk
        // follows none), is named as skipped instead of being read.
        if (auto reason = skipReason(workingDir, file)) {
          skipped.insert(file);
          auto rel = runtime::RelPath(workingDir, file);
          blocks.push_back(fmt::format("<skipped-file path=\"{}\" reason=\"{}\"/>", rel ? *rel : file, *reason));
          continue;
        }
      }
      // This is checked before reading, so skipped entries do not count toward the limit.
      if (taken.size() >= kMaxContextFiles) {
        return Fail(runtime::Errorf("context includes more than {} files", kMaxContextFiles));
      }
      auto content = readHead(file);
      if (!content) {
        return Fail(runtime::Wrapf(content.error(), "failed to read context file {}: {}", Quote(file),
                                   content.error().Message()));
      }
      totalBytes += content->size();
      // The truncated contents are what count. 32 files of 16384 bytes total exactly 524288 and
      // pass; because the test is strict, a 33rd fails.
      if (totalBytes > kMaxContextBytes) {
        return Fail(runtime::Errorf("context exceeds {} bytes", kMaxContextBytes));
      }
      taken.insert(file);
      auto rel = runtime::RelPath(workingDir, file);
      // Without a relative path the label is the path as given, which for a walked file names its
      // directory.
      const std::string& label = rel ? *rel : given;
      blocks.push_back(fmt::format("<file path=\"{}\">\n{}\n</file>", label, *content));
    }
  }
  // Skipped-file blocks count, so a context made only of skipped entries still gets the header.
  if (blocks.empty()) return prompt;
  return fmt::format("Use the following file context when answering.\n\n{}\n\nUser request:\n{}",
                     fmt::join(blocks, "\n\n"), prompt);
}

Result<std::string> PromptBuilder::BuildForHarness(std::string_view prompt,
                                                   const std::vector<std::string>& contextFilePaths) const {
  auto current = BuildWithContext(prompt, contextFilePaths);
  if (!current) return current;
  return WithTranscriptReplay(std::move(*current));
}

std::string PromptBuilder::WithTranscriptReplay(std::string current) const {
  std::vector<dev::agent::v1::ChatMessage> history;
  if (completedConversation_) history = completedConversation_();
  // The request stays unwrapped when there are no finished turns or no conversation function.
  if (history.empty()) return current;

  std::string out;
  out.append(kReplayPreamble);
  out.append(kTranscriptOpening);
  for (const auto& m : history) {
    // The role is quoted, but the message text is inserted as it is.
    out.append(fmt::format("<message role={}>\n{}\n</message>\n", Quote(m.role()), m.text()));
  }
  out.append(kTranscriptClosing);
  out.append(kContinuation);
  out.append(current);
  return out;
}

}  // namespace wexlam::chat
