// Parsing git's status, name lists and diff headers.
#include <gtest/gtest.h>

#include "services/git/git.h"

namespace wexlam::git {
namespace {

using namespace std::string_literals;

TEST(GitStatusTest, ColumnsGiveTheFlags) {
  struct Case {
    std::string entry;
    GitFileStatus want;
  };
  const Case cases[] = {
      {"?? new.txt", {"new.txt", false, true, true}},
      {" M mod.txt", {"mod.txt", false, true, false}},
      {"MM both.txt", {"both.txt", true, true, false}},
      {"A  added.txt", {"added.txt", true, false, false}},
      {" D gone.txt", {"gone.txt", false, true, false}},
      {"D  removed.txt", {"removed.txt", true, false, false}},
  };
  for (const auto& c : cases) {
    // Entries are NUL-terminated as with -z, so each case gets its terminator appended before
    // parsing.
    auto got = parseGitFileStatuses(c.entry + '\0');
    ASSERT_TRUE(got) << c.entry;
    ASSERT_EQ(got->size(), 1u) << c.entry;
    EXPECT_EQ((*got)[0], c.want) << c.entry;
  }
}

TEST(GitStatusTest, RenameTakesTheNewNameAndSkipsTheOld) {
  // -z writes the new name, then the old one as its own entry; names are raw.
  const std::string out = "R  new name.txt\0old name.txt\0?? caf\xc3\xa9 \"q\".txt\0 M a -> b\0"s;
  // The old name of the rename is consumed by the R entry, so four NUL-ended fields give three
  // entries. Names keep their spaces, quotes, non-ASCII bytes and " -> " exactly as written.
  auto got = parseGitFileStatuses(out);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (GitFileStatus{"new name.txt", true, false, false}));
  EXPECT_EQ((*got)[1].Path, "caf\xc3\xa9 \"q\".txt");
  EXPECT_EQ((*got)[2].Path, "a -> b");  // a real name holding " -> "
}

TEST(GitStatusTest, ShortEntryFails) {
  // An entry too short to hold two columns, a space and a name fails the whole parse, and the
  // message quotes that entry. Empty output is a success with no entries.
  auto got = parseGitFileStatuses("?? a\0 M\0"s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unexpected git status output line \" M\"");
  auto empty = parseGitFileStatuses("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(GitNamesTest, NulListKeepsNamesWhole) {
  // Empty fields between NULs are dropped, while spaces and newlines inside a name stay.
  EXPECT_EQ(splitNulList("a b\0\0 c\n\0"s), (std::vector<std::string>{"a b", " c\n"}));
}

TEST(GitNamesTest, UnquoteUndoesGitQuoting) {
  // A quoted name loses its surrounding quotes and has its backslash escapes and octal byte
  // escapes turned back into raw bytes. An unquoted name passes through unchanged, and a pair of
  // quotes gives the empty string.
  const std::pair<std::string, std::string> cases[] = {
      {R"("caf\303\251.txt")", "caf\xc3\xa9.txt"},
      {R"("a\"b\\c\td\n")", "a\"b\\c\td\n"},
      {R"("l\351")", "l\xe9"},
      {"plain name", "plain name"},
      {R"("")", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unquoteGitPath(in), want) << in;
}

TEST(GitNamesTest, DisplayPathQuotesOnlyNonUTF8) {
  // A name that is valid UTF-8 is shown as is. Only a name holding invalid UTF-8 is quoted
  // git-style, with its inner quote escaped too. unquoteGitPath undoes that quoting, as the round
  // trip with a tab and a backslash shows.
  EXPECT_EQ(DisplayPath("caf\xc3\xa9 x.txt"), "caf\xc3\xa9 x.txt");
  EXPECT_EQ(DisplayPath("l\xe9\".txt"), R"("l\351\".txt")");
  EXPECT_EQ(unquoteGitPath(DisplayPath("l\xe9\t\\.txt")), "l\xe9\t\\.txt");
}

TEST(GitDiffHeaderTest, ExtractsTheNewName) {
  // The new name is taken after "b/". When both sides are unquoted and the same, the header splits
  // at its middle, so "a/a b/c b/a b/c" gives "a b/c". A quoted side is unquoted, and a header
  // without two names gives "".
  const std::pair<std::string, std::string> cases[] = {
      {"diff --git a/src/x.go b/src/x.go", "src/x.go"},
      {"diff --git a/old.txt b/new.txt", "new.txt"},
      {"diff --git a/my file.txt b/my file.txt", "my file.txt"},
      {"diff --git a/a b/c b/a b/c", "a b/c"},
      {R"(diff --git "a/caf\303\251.txt" "b/caf\303\251.txt")", "caf\xc3\xa9.txt"},
      {R"(diff --git "a/q\"x" b/plain)", "plain"},
      {R"(diff --git a/plain "b/q\"x")", "q\"x"},
      {"diff --git a/tmp/r/f b/tmp/r/f", "tmp/r/f"},
      {"diff --git onlyone", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractGitDiffPath(in), want) << in;
}

TEST(GitDiffHeaderTest, NormalizesToTheRepository) {
  struct Case {
    std::string root, path, want;
  };
  // A path under the root becomes relative to it, whether or not its leading "/" was printed. A
  // path elsewhere stays absolute, a blank path becomes "", and doubled slashes and "." segments
  // collapse.
  const Case cases[] = {
      {"/tmp/r", "src/x.go", "src/x.go"},
      {"/tmp/r", "tmp/r/sub/f.txt", "sub/f.txt"},  // absolute, printed without "/"
      {"/tmp/r", "/tmp/r/f", "f"},
      {"/tmp/r", "/tmp/other/f", "/tmp/other/f"},
      {"/tmp/r", "  ", ""},
      {"/", "a//b/./c", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeGitDiffPath(c.root, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace wexlam::git
