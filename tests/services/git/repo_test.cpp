// The snapshot and the index operations against real repositories made in
// temporary directories.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/process/runner.h"
#include "internal/runtime/quote.h"
#include "services/git/git.h"
#include "tests/config/storage/test_env.h"

namespace wexlam::git {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A temporary directory, a git repository unless asked otherwise. HOME is
// private so the user's git configuration stays out.
class Repo {
 public:
  // With init false the directory is left as a plain directory for tests that need a
  // non-repository. Otherwise it gets a fixed identity so commits work, and autocrlf is off so
  // "\r\n" in written files reaches the index unchanged.
  explicit Repo(bool init = true) {
    if (!init) return;
    Git({"init", "-q", "."});
    Git({"config", "user.email", "t@example.com"});
    Git({"config", "user.name", "T"});
    Git({"config", "core.autocrlf", "false"});
  }
  // The isolated home root doubles as the repository directory.
  const std::string& Path() const { return home_.Root(); }
  std::string Dir() const { return Path(); }

  // Runs git in the repository through the process runner. A failure is recorded as a test failure
  // rather than stopping the test, and stdout is returned either way so callers can compare it.
  std::string Git(std::vector<std::string> args) const {
    process::ExecRunner runner;
    process::Request req;
    req.Binary = "git";
    req.Args = std::move(args);
    req.Dir = Path();
    process::Outcome out = runner.Run(runtime::Background(), req);
    EXPECT_TRUE(out.Ok()) << (out.err ? out.err->Message() : "");
    return out.result.Stdout;
  }
  void Write(const std::string& name, const std::string& content) const {
    // Parent directories are made first so nested names such as "d/f00.txt" can be written. Binary
    // mode keeps "\r\n" and raw bytes exact.
    std::filesystem::create_directories(std::filesystem::path(Path() + "/" + name).parent_path());
    std::ofstream(Path() + "/" + name, std::ios::binary) << content;
  }
  // A file that cannot be read yields "<missing>", so a vanished file shows up as a content
  // mismatch.
  std::string Read(const std::string& name) const { return testenv::Slurp(Path() + "/" + name).value_or("<missing>"); }
  // The file's content in the index.
  std::string Staged(const std::string& name) const { return Git({"show", ":" + name}); }
  void Commit() const {
    // "add -A" also stages deletions, so the commit matches the work tree.
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "c"});
  }

 private:
  testenv::IsolatedHome home_;
};

// Numbered lines, each ending in "\n": Lines(3) is "line1\nline2\nline3\n" and Lines(2, "b") is
// "b1\nb2\n".
std::string Lines(int n, const std::string& prefix = "line") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// What the phone does: the section of `path` in a diff text with one of its
// hunks (0-based), or the whole section when hunk < 0.
std::string CutHunk(const std::string& diff, const std::string& path, int hunk) {
  std::istringstream in(diff);
  std::string line, header;
  std::vector<std::string> hunks;
  bool inFile = false;
  while (std::getline(in, line)) {
    // A second header after the wanted section ends the scan. Otherwise the header's " b/path"
    // ending decides whether this section is the wanted one.
    if (line.starts_with("diff --git ")) {
      if (inFile) break;
      inFile = line.ends_with(" b/" + path);
      if (!inFile) continue;
    }
    if (!inFile) continue;
    // Lines before the first "@@" build the header, and each "@@" opens a hunk that collects every
    // line up to the next one. getline strips only "\n", so a "\r" stays with its line and each
    // line gets its "\n" back.
    if (line.starts_with("@@")) hunks.emplace_back();
    (hunks.empty() ? header : hunks.back()) += line + "\n";
  }
  // With a negative index the header is followed by every hunk in order. With an index past the
  // last hunk the result is "".
  if (hunk < 0) {
    for (auto& h : hunks) header += h;
    return header;
  }
  return hunk < static_cast<int>(hunks.size()) ? header + hunks[hunk] : "";
}

// A failed read is recorded as a test failure and gives an empty snapshot, so the test can still
// reach its own checks.
GitDiffSnapshot MustRead(const Repo& r) {
  auto snap = ReadGitDiff(r.Dir());
  EXPECT_TRUE(snap) << (snap ? "" : snap.error().Message());
  return snap ? *snap : GitDiffSnapshot{};
}

// Returns nullptr when the path has no entry in the work-tree stats.
const GitFileStatsSnapshot* FileStats(const GitDiffSnapshot& s, const std::string& path) {
  for (const auto& f : s.WorktreeStats.Files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

// With no commit yet, the staged diff still shows both files as new. Its added lines are 1 from
// a.txt plus 2 from b.txt, which gives 3, and with no unstaged text Diff is the staged diff alone.
TEST(GitReadTest, NoCommitsTwoStagedNewFiles) {
  Repo r;
  r.Write("a.txt", "a\n");
  r.Write("b.txt", "b\nb\n");
  r.Git({"add", "a.txt", "b.txt"});
  auto s = MustRead(r);
  EXPECT_EQ(s.RepoRoot, r.Path());
  EXPECT_NE(s.StagedDiff.find("diff --git a/a.txt b/a.txt\nnew file mode"), std::string::npos) << s.StagedDiff;
  EXPECT_NE(s.StagedDiff.find("diff --git a/b.txt b/b.txt\nnew file mode"), std::string::npos);
  EXPECT_EQ(s.UnstagedDiff, "");
  EXPECT_EQ(s.Diff, s.StagedDiff);
  EXPECT_EQ(s.WorktreeStats.StagedFileCount, 2);
  EXPECT_EQ(s.WorktreeStats.StagedAddedLineCount, 3);
}

TEST(GitReadTest, UntrackedOnlyInListOrder) {
  Repo r;
  // File i gets i+1 lines, so the twelve untracked files add 1+2+…+12 = 78 lines in one hunk each,
  // which gives 12 hunks.
  for (int i = 0; i < 12; ++i) r.Write(fmt::format("d/f{:02}.txt", i), Lines(i + 1));
  auto s = MustRead(r);
  EXPECT_EQ(s.StagedDiff, "");
  EXPECT_EQ(s.Diff, s.UnstagedDiff);
  size_t last = 0;
  for (int i = 0; i < 12; ++i) {
    // Named relative to the root, as in a diff of tracked files.
    size_t at = s.UnstagedDiff.find(fmt::format("diff --git a/d/f{0:02}.txt b/d/f{0:02}.txt\nnew file mode", i));
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_TRUE(i == 0 || at > last) << "out of order at " << i;
    last = at;
  }
  EXPECT_EQ(s.FileStatuses.size(), 12u);
  EXPECT_EQ(s.WorktreeStats.Files.size(), 12u);  // no extra entries from the diff's names
  EXPECT_EQ(s.WorktreeStats.UnstagedAddedLineCount, 78);
  EXPECT_EQ(s.WorktreeStats.UnstagedHunkCount, 12);
}

TEST(GitReadTest, StagedModifiedRenameDeletionBinary) {
  Repo r;
  r.Write("mod.txt", Lines(5));
  r.Write("old.txt", Lines(10, "r"));
  r.Write("del.txt", "bye\n");
  r.Commit();
  // mod.txt is staged with one line added in front, then line5 is dropped in the work tree only,
  // so it counts 1 staged added line and 1 unstaged removed line.
  r.Write("mod.txt", "first\n" + Lines(5));
  r.Git({"add", "mod.txt"});
  r.Write("mod.txt", "first\n" + Lines(4));
  r.Git({"mv", "old.txt", "new.txt"});
  r.Git({"rm", "-q", "del.txt"});
  r.Write("img.bin", "\x00\x01\x02\xff"s);
  r.Git({"add", "img.bin"});
  auto s = MustRead(r);

  // When both parts are non-empty, Diff joins them with a blank line between.
  EXPECT_EQ(s.Diff, s.StagedDiff + "\n\n" + s.UnstagedDiff);
  EXPECT_NE(s.StagedDiff.find("rename from old.txt\nrename to new.txt"), std::string::npos) << s.StagedDiff;
  EXPECT_NE(s.StagedDiff.find("GIT binary patch"), std::string::npos);
  std::map<std::string, GitFileStatus> byPath;
  for (const auto& st : s.FileStatuses) byPath[st.Path] = st;
  EXPECT_EQ(byPath["new.txt"], (GitFileStatus{"new.txt", true, false, false}));
  EXPECT_EQ(byPath["del.txt"], (GitFileStatus{"del.txt", true, false, false}));
  EXPECT_EQ(byPath["mod.txt"], (GitFileStatus{"mod.txt", true, true, false}));
  EXPECT_FALSE(byPath.contains("old.txt"));

  const auto* mod = FileStats(s, "mod.txt");
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->StagedAddedLineCount, 1);
  EXPECT_EQ(mod->UnstagedRemovedLineCount, 1);
  const auto* bin = FileStats(s, "img.bin");
  ASSERT_NE(bin, nullptr);
  EXPECT_TRUE(bin->IsStaged);
  EXPECT_EQ(bin->AddedLineCount + bin->RemovedLineCount, 0);
  EXPECT_EQ(FileStats(s, "del.txt")->StagedRemovedLineCount, 1);
  // The four staged files are mod.txt, new.txt, del.txt and img.bin. The rename counts once, under
  // its new name.
  EXPECT_EQ(s.WorktreeStats.StagedFileCount, 4);
  EXPECT_EQ(s.WorktreeStats.UnstagedPaths, std::vector<std::string>{"mod.txt"});
}

TEST(GitReadTest, NamesGitQuotesComeThrough) {
  Repo r;
  // Names with spaces, a quote, a tab, non-ASCII bytes, invalid UTF-8 and a spaced directory must
  // all reach the statuses and stats as raw bytes. The extra entry counted below is the modified
  // tracked file.
  const std::vector<std::string> names = {"with space.txt", "caf\xc3\xa9.txt", "q\"uote.txt", "tab\there.txt",
                                          "l\xe9.txt", "sp ace/a b.txt"};
  r.Write("tracked \xc3\xa9 x.txt", "a\n");
  r.Commit();
  r.Write("tracked \xc3\xa9 x.txt", "a\nb\n");
  for (const auto& n : names) r.Write(n, "x\n");
  auto s = MustRead(r);

  ASSERT_EQ(s.FileStatuses.size(), names.size() + 1);
  std::vector<std::string> statusPaths;
  for (const auto& st : s.FileStatuses) statusPaths.push_back(st.Path);
  for (const auto& n : names) {
    EXPECT_NE(std::find(statusPaths.begin(), statusPaths.end(), n), statusPaths.end()) << runtime::Quote(n);
    const auto* f = FileStats(s, n);
    ASSERT_NE(f, nullptr) << runtime::Quote(n);
    EXPECT_EQ(f->UnstagedAddedLineCount, 1) << runtime::Quote(n);
  }
  EXPECT_EQ(FileStats(s, "tracked \xc3\xa9 x.txt")->UnstagedAddedLineCount, 1);
  EXPECT_EQ(s.WorktreeStats.Files.size(), names.size() + 1);

  // The same raw names stage and unstage.
  ASSERT_TRUE(StageGitFiles(r.Dir(), names));
  auto after = MustRead(r);
  EXPECT_EQ(after.WorktreeStats.StagedFileCount, static_cast<int64_t>(names.size()));
  ASSERT_TRUE(UnstageGitFiles(r.Dir(), names));
  EXPECT_EQ(MustRead(r).WorktreeStats.StagedFileCount, 0);
}

// The last line of the diff text keeps its carriage return and trailing
// blanks: cut from the end of the text, the hunk still applies, and exactly.
TEST(GitReadTest, LastLineEndingsSurviveTheText) {
  Repo r;
  r.Write("w.txt", "a\r\nb\r\nc\r\n");
  r.Commit();
  r.Write("w.txt", "a\r\nB\r\nc\r\n");
  auto s = MustRead(r);
  const auto* f = FileStats(s, "w.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->UnstagedAddedLineCount, 1);
  EXPECT_EQ(f->UnstagedRemovedLineCount, 1);
  // Hunk 0 is cut from the end of the diff text, so its last context line "c\r\n" must keep its
  // "\r" for the staged bytes to match exactly.
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.UnstagedDiff, "w.txt", 0), "stage"));
  EXPECT_EQ(r.Staged("w.txt"), "a\r\nB\r\nc\r\n");

  r.Write("z.txt", "x\ntail  \r\n");
  // Intent-to-add makes z.txt appear in the unstaged diff as a new file. Its last line carries
  // blanks and a "\r", and both must survive the cut.
  r.Git({"add", "-N", "z.txt"});
  s = MustRead(r);
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.UnstagedDiff, "z.txt", 0), "stage"));
  EXPECT_EQ(r.Staged("z.txt"), "x\ntail  \r\n");
}

TEST(GitReadTest, NonUTF8TextBecomesAnExactBinaryPatch) {
  Repo r;
  r.Write("latin.txt", "caf\xe9\n");
  r.Commit();
  r.Write("latin.txt", "caf\xe9\nna\xefve\n");
  r.Write("new-latin.txt", "\xe0 bient\xf4t\n");
  r.Write("plain.txt", "ok\n");
  auto s = MustRead(r);
  // The whole diff stays valid UTF-8, yet sections for files whose content is not come as binary
  // patches. A file with plain content stays text.
  EXPECT_TRUE(runtime::IsValidUTF8(s.Diff));
  EXPECT_NE(CutHunk(s.UnstagedDiff, "latin.txt", -1).find("GIT binary patch"), std::string::npos) << s.UnstagedDiff;
  EXPECT_NE(CutHunk(s.UnstagedDiff, "new-latin.txt", -1).find("GIT binary patch"), std::string::npos);
  EXPECT_NE(s.UnstagedDiff.find("+ok"), std::string::npos);  // other files stay text

  // The phone can send the file's patch back and gets the exact bytes.
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.UnstagedDiff, "latin.txt", -1), "stage"));
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.UnstagedDiff, "new-latin.txt", -1), "stage"));
  EXPECT_EQ(r.Staged("latin.txt"), "caf\xe9\nna\xefve\n");
  EXPECT_EQ(r.Staged("new-latin.txt"), "\xe0 bient\xf4t\n");
}

// A repository attribute keeps the file text: the answer still marshals,
// and the file's diff is one that no patch can be cut from.
TEST(GitReadTest, NonUTF8TextForcedByAttributesIsNotOffered) {
  Repo r;
  r.Write(".gitattributes", "*.txt diff\n");
  r.Write("latin.txt", "caf\xe9\n");
  r.Commit();
  r.Write("latin.txt", "caf\xe9\nna\xefve\n");
  r.Write("new.txt", "\xe0 bient\xf4t\n");
  auto s = MustRead(r);
  EXPECT_TRUE(runtime::IsValidUTF8(s.Diff));
  for (const char* name : {"latin.txt", "new.txt"}) {
    const std::string section = CutHunk(s.UnstagedDiff, name, -1);
    // A "Binary files differ" section carries no content, so applying it must fail. The index
    // keeps the committed bytes, and new.txt never enters it.
    EXPECT_NE(section.find("\nBinary files differ"), std::string::npos) << section;
    auto st = ApplyGitPatch(r.Dir(), section, "stage");
    EXPECT_FALSE(st) << name;
  }
  EXPECT_EQ(r.Staged("latin.txt"), "caf\xe9\n");
  EXPECT_EQ(r.Git({"ls-files", "--cached", "new.txt"}), "");
}

TEST(GitPatchTest, HunksFromTheDiffStageUnstageAndDiscard) {
  Repo r;
  r.Write("f.txt", Lines(40));
  r.Commit();
  std::string edited = Lines(40);
  edited.replace(edited.find("line2\n"), 6, "LINE2\n");
  edited.replace(edited.find("line30\n"), 7, "LINE30\n");
  r.Write("f.txt", edited);

  auto s = MustRead(r);
  ASSERT_EQ(s.WorktreeStats.UnstagedHunkCount, 2);
  // Staging hunk 0 moves only the LINE2 change into the index and leaves the work-tree file as
  // edited.
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.UnstagedDiff, "f.txt", 0), "stage"));
  s = MustRead(r);
  EXPECT_NE(s.StagedDiff.find("+LINE2"), std::string::npos);
  EXPECT_EQ(s.StagedDiff.find("LINE30"), std::string::npos);
  EXPECT_NE(s.UnstagedDiff.find("+LINE30"), std::string::npos);
  EXPECT_EQ(s.UnstagedDiff.find("LINE2\n"), std::string::npos);
  EXPECT_EQ(r.Read("f.txt"), edited);

  // Unstage: the index goes back, the work tree stays.
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.StagedDiff, "f.txt", 0), "unstage"));
  s = MustRead(r);
  EXPECT_EQ(s.StagedDiff, "");
  EXPECT_EQ(r.Read("f.txt"), edited);

  // Discard the second hunk: the work tree goes back, the index stays.
  r.Git({"add", "f.txt"});
  r.Write("f.txt", edited + "tail\n");
  s = MustRead(r);
  const std::string stagedBefore = r.Staged("f.txt");
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.UnstagedDiff, "f.txt", 0), "discard"));
  EXPECT_EQ(r.Read("f.txt"), edited);
  EXPECT_EQ(r.Staged("f.txt"), stagedBefore);
}

TEST(GitPatchTest, UntrackedFileHunkStagesUnderItsOwnName) {
  Repo r;
  r.Write("keep.txt", "k\n");
  r.Commit();
  r.Write("sub/new.txt", "n1\nn2\n");
  auto s = MustRead(r);
  // The new-file hunk of an untracked file stages it as a new file under its root-relative path.
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), CutHunk(s.UnstagedDiff, "sub/new.txt", 0), "stage"));
  EXPECT_EQ(r.Git({"diff", "--cached", "--name-only"}), "sub/new.txt\n");
  EXPECT_EQ(r.Staged("sub/new.txt"), "n1\nn2\n");
}

TEST(GitPatchTest, PatchThatNoLongerFitsChangesNothing) {
  Repo r;
  r.Write("a.txt", Lines(5));
  r.Write("b.txt", Lines(5, "b"));
  r.Commit();
  r.Write("a.txt", Lines(5) + "more\n");
  r.Write("b.txt", "changed\n" + Lines(5, "b"));
  auto s = MustRead(r);
  // b.txt changes again after the phone read the diff: its hunk no longer
  // applies, and a.txt's hunk in the same patch must not be applied either.
  const std::string patch = CutHunk(s.UnstagedDiff, "a.txt", 0) + CutHunk(s.UnstagedDiff, "b.txt", 0);
  r.Write("b.txt", Lines(5, "x"));
  r.Git({"add", "b.txt"});
  // b.txt is staged with its newest content, so these snapshots let each mode prove that neither
  // the index nor the work tree moved for either file.
  const std::string indexA = r.Staged("a.txt"), indexB = r.Staged("b.txt");
  for (const char* mode : {"stage", "discard"}) {
    auto st = ApplyGitPatch(r.Dir(), patch, mode);
    ASSERT_FALSE(st) << mode;
    EXPECT_TRUE(st.error().Message().starts_with("git apply failed: ")) << st.error().Message();
    EXPECT_EQ(r.Staged("a.txt"), indexA);
    EXPECT_EQ(r.Staged("b.txt"), indexB);
    EXPECT_EQ(r.Read("a.txt"), Lines(5) + "more\n");
    EXPECT_EQ(r.Read("b.txt"), Lines(5, "x"));
  }
}

TEST(GitPatchTest, PatchWithoutFinalNewlineApplies) {
  Repo r;
  r.Write("a.txt", "a\n");
  r.Commit();
  r.Write("a.txt", "b\n");
  auto s = MustRead(r);
  std::string patch = CutHunk(s.UnstagedDiff, "a.txt", 0);
  // Dropping the final "\n" still yields a patch that ApplyGitPatch accepts.
  patch.pop_back();
  ASSERT_TRUE(ApplyGitPatch(r.Dir(), patch, "stage"));
  EXPECT_EQ(r.Staged("a.txt"), "b\n");
}

TEST(GitIndexTest, PathsAreCleanedAndUnstageWithoutHead) {
  Repo r;
  r.Write("a.txt", "a\n");
  r.Write("b.txt", "b\n");
  r.Write("c.txt", "c\n");
  // Blanks are trimmed, empty entries dropped and duplicates tolerated, so this list stages
  // exactly a.txt and b.txt.
  ASSERT_TRUE(StageGitFiles(r.Dir(), {" a.txt ", "", "b.txt", "a.txt"}));
  EXPECT_EQ(r.Git({"diff", "--cached", "--name-only"}), "a.txt\nb.txt\n");
  ASSERT_TRUE(UnstageGitFiles(r.Dir(), {"a.txt"}));  // no commit yet: rm --cached
  EXPECT_EQ(r.Git({"diff", "--cached", "--name-only"}), "b.txt\n");
  EXPECT_EQ(r.Read("a.txt"), "a\n");

  r.Commit();
  r.Write("a.txt", "A\n");
  ASSERT_TRUE(StageGitFiles(r.Dir(), {"a.txt"}));
  ASSERT_TRUE(UnstageGitFiles(r.Dir(), {"a.txt"}));  // reset HEAD
  EXPECT_EQ(r.Git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(r.Read("a.txt"), "A\n");

  // A path that matches nothing fails, and the message holds the git command and git's stderr.
  auto missing = StageGitFiles(r.Dir(), {"nope.txt"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "git add -- nope.txt failed: fatal: pathspec 'nope.txt' did not match any files");
}

TEST(GitErrorsTest, Messages) {
  Repo none(false);
  // The error message names the directory in its quoted form.
  const std::string q = runtime::Quote(none.Dir());
  auto read = ReadGitDiff(none.Dir());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("git diff is unavailable for " + q +
                                                 ": git rev-parse --show-toplevel failed: fatal: not a git repository"))
      << read.error().Message();
  // Outside a repository the repository message comes before the patch check.
  EXPECT_TRUE(ApplyGitPatch(none.Dir(), "  ", "stage").error().Message().starts_with("git diff is unavailable"));

  Repo r;
  struct Case {
    runtime::Status got;
    std::string want;
  };
  // Each argument check gives its own message. updateGitIndex refuses any mode that it does not
  // know, "add" included.
  const Case cases[] = {
      {ApplyGitPatch(r.Dir(), " \n\t", "stage"), "git patch is empty"},
      {ApplyGitPatch(r.Dir(), "x", "bogus"), "unsupported git patch mode \"bogus\""},
      {StageGitFiles(r.Dir(), {" ", ""}), "git file path list is empty"},
      {UnstageGitFiles(r.Dir(), {}), "git file path list is empty"},
      {updateGitIndex(DefaultGitProxy(), r.Dir(), {"a"}, "add"), "unsupported git index mode \"add\""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  // Texts in which git finds no change are refused, not reported applied.
  r.Write("a.txt", "a\n");
  // Neither text gives git a change to apply: the first is no patch at all, and the second is a
  // binary patch whose data is malformed. Both must fail, and nothing may enter the index.
  for (const char* patch : {"not a patch", "diff --git a/a.txt b/a.txt\nnew file mode 100644\nGIT binary patch\nliteral 2\n%%%\n"}) {
    auto st = ApplyGitPatch(r.Dir(), patch, "stage");
    ASSERT_FALSE(st) << patch;
    EXPECT_TRUE(st.error().Message().starts_with("git apply failed: ")) << st.error().Message();
  }
  EXPECT_EQ(r.Git({"ls-files", "--cached"}), "");
}

// The process state is the character two places after the last ')' in /proc/<pid>/stat, which is
// taken last because the command name may itself hold ')'. 'Z' (zombie) or an unreadable file
// counts as dead, and a line too short to show a state counts as alive.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

TEST(GitTimeoutTest, HangingStatusIsStoppedWithItsChildren) {
  Repo r;
  r.Write("a.txt", "a\n");
  // A stand-in first on PATH: "status" hangs with a child of its own, every
  // other command goes to the real git.
  const std::string bin = r.Path() + "/.stand-in";
  std::filesystem::create_directories(bin);
  std::string realGit;
  // The first executable git on the unchanged PATH is the one the script hands every other command
  // to.
  std::istringstream dirs(std::getenv("PATH"));
  for (std::string d; realGit.empty() && std::getline(dirs, d, ':');) {
    if (::access((d + "/git").c_str(), X_OK) == 0) realGit = d + "/git";
  }
  ASSERT_FALSE(realGit.empty());
  {
    std::ofstream s(bin + "/git");
    // For "status" the script starts a background sleep, writes its own PID and the sleeper's PID
    // to a file, and waits. It never reaches the exec, so only a kill ends it.
    s << "#!/bin/sh\n"
         "for a in \"$@\"; do if [ \"$a\" = status ]; then\n"
         "  sleep 600 & echo \"$$ $!\" > '" << bin << "/pids'; wait; fi; done\n"
         "exec " << realGit << " \"$@\"\n";
  }
  ::chmod((bin + "/git").c_str(), 0755);
  // The script's directory goes first on PATH, so ReadGitDiff picks up the script.
  testenv::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));

  const auto start = std::chrono::steady_clock::now();
  auto read = ReadGitDiff(r.Dir());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "git status --short --untracked-files=all -z timed out");
  // The read must take at least kCommandTimeout and end within 5 s after it.
  EXPECT_GE(took, kCommandTimeout);
  EXPECT_LT(took, kCommandTimeout + 5s);

  std::ifstream pids(bin + "/pids");
  pid_t shell = 0, sleeper = 0;
  ASSERT_TRUE(pids >> shell >> sleeper);
  // Both the script and its sleeping child must be gone within about 2 s (100 polls of 20 ms).
  // This shows that the timeout stops the child too, not just the process it started.
  for (int i = 0; i < 100 && (Alive(shell) || Alive(sleeper)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Alive(shell));
  EXPECT_FALSE(Alive(sleeper));
}

}  // namespace
}  // namespace wexlam::git
