// Prompt building: file context with its limits and labels, directory
// expansion, the containment of context paths and the transcript replay.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "services/chat/prompt_builder.h"
#include "tests/internal/process/test_support.h"

namespace wexlam::chat {
namespace {

using process::testing::TempDir;
using process::testing::WriteFile;
namespace v1 = dev::agent::v1;

class PromptBuilderTest : public ::testing::Test {
 protected:
  // The callbacks read dir_ and history_ at build time, so turns added by AddTurn reach the next
  // build.
  PromptBuilderTest() : builder_([this] { return dir_.Path(); }, [this] { return history_; }) {}

  std::string Path(const std::string& rel) const { return dir_.File(rel); }
  void Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    WriteFile(Path(rel), text);
  }
  // Uses BuildWithContext; on error it records a test failure and returns an empty string.
  std::string Build(const std::string& prompt, const std::vector<std::string>& paths) {
    auto r = builder_.BuildWithContext(prompt, paths);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or("");
  }
  std::string Error(const std::string& prompt, const std::vector<std::string>& paths) {
    // Uses BuildForHarness and folds success into "(built)", so a limit test can compare either
    // outcome as one string.
    auto r = builder_.BuildForHarness(prompt, paths);
    if (r) return "(built)";
    return r.error().Message();
  }
  void AddTurn(const std::string& role, const std::string& text) {
    v1::ChatMessage m;
    m.set_role(role);
    m.set_text(text);
    history_.push_back(m);
  }

  TempDir dir_;
  std::vector<v1::ChatMessage> history_;
  PromptBuilder builder_;
};

TEST_F(PromptBuilderTest, PromptWithoutContextIsTheTrimmedRequest) {
  EXPECT_EQ(Build("  ask  ", {}), "ask");
  EXPECT_EQ(Build("  ", {}), "");
  // Blank context entries are dropped rather than failing as missing paths.
  EXPECT_EQ(Build(" ask ", {" ", ""}), "ask");
  std::filesystem::create_directory(Path("empty"));
  // An empty directory contributes no file, so no context header appears and the result is the
  // bare request.
  EXPECT_EQ(Build("ask", {"empty"}), "ask");
}

TEST_F(PromptBuilderTest, FileBlocksAreLabelledAndTakenOnceAtTheirFirstPlace) {
  Put("src/a.txt", "alpha");
  Put("src/b.txt", "beta");
  Put("top.md", "top");
  // The relative and absolute forms of top.md name one file, kept at its first place; " src " is
  // trimmed and expands to a.txt then b.txt, so the later src/a.txt adds nothing.
  EXPECT_EQ(Build(" explain ", {"top.md", " src ", "src/a.txt", Path("top.md")}),
            "Use the following file context when answering.\n\n"
            "<file path=\"top.md\">\ntop\n</file>\n\n"
            "<file path=\"src/a.txt\">\nalpha\n</file>\n\n"
            "<file path=\"src/b.txt\">\nbeta\n</file>\n\n"
            "User request:\nexplain");
}

TEST_F(PromptBuilderTest, DirectoriesAreWalkedInByteOrderWithoutHiddenEntries) {
  Put("d/B.txt", "1");
  Put("d/a.txt", "2");
  Put("d/sub/z.txt", "3");
  Put("d/.secret", "no");
  Put("d/.git/config", "no");
  Put(".github/workflow.yml", "yes");
  std::filesystem::create_directory_symlink(Path("d/sub"), Path("d/link"));

  // Byte order puts B.txt before a.txt, since 'B' is 0x42 and 'a' is 0x61; .secret and everything
  // under .git are left out.
  auto files = expandContextPath(Path("d"));
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  // A link to a directory is collected as an entry, not entered.
  EXPECT_EQ(*files, (std::vector<std::string>{Path("d/B.txt"), Path("d/a.txt"), Path("d/link"),
                                              Path("d/sub/z.txt")}));
  // A hidden starting directory is walked.
  EXPECT_EQ(*expandContextPath(Path(".github")), std::vector<std::string>{Path(".github/workflow.yml")});
  EXPECT_EQ(expandContextPath(Path("missing")).error().Message(), "stat " + Path("missing") + ": no such file or directory");
}

TEST_F(PromptBuilderTest, FileCountLimits) {
  for (int i = 0; i < 200; ++i) Put("many/f" + std::to_string(i), "x");
  Put("many/.hidden", "x");
  Put("many/.dot/inner", "x");
  auto ok = expandContextPath(Path("many"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // Exactly 200 files pass: .hidden and the hidden .dot directory do not count toward the limit.
  EXPECT_EQ(ok->size(), 200u);
  EXPECT_EQ(Error("q", {"many"}), "(built)");

  // A 201st visible file trips the per-directory limit, reported with both the given and the
  // absolute path.
  Put("many/zz", "x");
  EXPECT_EQ(Error("q", {"many"}),
            "failed to expand context path \"many\": context directory \"" + Path("many") +
                "\" includes more than 200 files");

  // 200 distinct files per prompt, across context paths.
  for (int i = 0; i < 150; ++i) Put("p1/f" + std::to_string(i), "x");
  for (int i = 0; i < 51; ++i) Put("p2/f" + std::to_string(i), "x");
  // 150 + 51 = 201 distinct files, each directory under its own limit, trips the per-prompt limit.
  EXPECT_EQ(Error("q", {"p1", "p2"}), "context includes more than 200 files");
  // Naming p1 twice still counts 150 files, as repeated files are taken once.
  EXPECT_EQ(Error("q", {"p1", "p1"}), "(built)");
}

TEST_F(PromptBuilderTest, ByteLimitsCutFilesAndBoundThePrompt) {
  const std::string big(20000, 'b');
  Put("one/big", big);
  std::string built = Build("q", {"one/big"});
  // A 20000-byte file is cut to its first 16384 bytes inside the block.
  EXPECT_NE(built.find("<file path=\"one/big\">\n" + std::string(16384, 'b') + "\n</file>"), std::string::npos);
  EXPECT_EQ(built.find(std::string(16385, 'b')), std::string::npos);

  // 32 files cut to 16384 bytes each total 32 × 16384 = 524288 bytes, exactly the limit, and still
  // build; f999 adds 16384 more and fails.
  for (int i = 0; i < 32; ++i) Put("fit/f" + std::to_string(100 + i), big);
  EXPECT_EQ(Error("q", {"fit"}), "(built)");
  Put("fit/f999", big);
  EXPECT_EQ(Error("q", {"fit"}), "context exceeds 524288 bytes");
}

TEST_F(PromptBuilderTest, ContextPathsStayInsideTheWorkingDirectory) {
  TempDir outside;
  WriteFile(outside.File("secret"), "s");
  std::filesystem::create_directory_symlink(outside.Path(), Path("out"));
  // ../x fails on containment before any stat, though it does not exist.
  EXPECT_EQ(Error("q", {"../x"}), "path is outside the workspace");
  EXPECT_EQ(Error("q", {outside.File("secret")}), "path is outside the workspace");
  // out is a link inside the workspace to a directory outside it, so paths through it are judged
  // by where they resolve.
  EXPECT_EQ(Error("q", {"out/secret"}), "path is outside the workspace");
  EXPECT_EQ(Error("q", {" nope "}), "failed to expand context path \"nope\": stat " + Path("nope") +
                                        ": no such file or directory");
}

TEST_F(PromptBuilderTest, LinksInAnAttachedDirectoryAreHeldToTheSameRule) {
  // A secret outside, reached through links inside an attached directory:
  // to a file, to a directory, and through a linked directory.
  TempDir outside;
  WriteFile(outside.File("secret.txt"), "TOP SECRET");
  Put("docs/readme.md", "read me");
  Put("docs/sub/inner.md", "inner");
  std::filesystem::create_symlink(outside.File("secret.txt"), Path("docs/notes"));
  std::filesystem::create_directory_symlink(outside.Path(), Path("docs/outdir"));
  std::filesystem::create_directory_symlink(Path("docs/sub"), Path("docs/sublink"));
  std::filesystem::create_symlink(Path("docs/readme.md"), Path("docs/zlink.md"));

  EXPECT_EQ(Error("q", {"docs/notes"}), "path is outside the workspace") << "named directly";
  // Inside an attached directory, links leading outside become skipped-file entries instead of
  // failing the build, a link to a directory inside is skipped, a link to a file inside is read
  // through, and entries keep byte order.
  EXPECT_EQ(Build("q", {"docs"}),
            "Use the following file context when answering.\n\n"
            "<skipped-file path=\"docs/notes\" reason=\"outside the working directory\"/>\n\n"
            "<skipped-file path=\"docs/outdir\" reason=\"outside the working directory\"/>\n\n"
            "<file path=\"docs/readme.md\">\nread me\n</file>\n\n"
            "<file path=\"docs/sub/inner.md\">\ninner\n</file>\n\n"
            "<skipped-file path=\"docs/sublink\" reason=\"link to a directory\"/>\n\n"
            "<file path=\"docs/zlink.md\">\nread me\n</file>\n\n"
            "User request:\nq");
}

TEST_F(PromptBuilderTest, UnreadableFilesFailWithTheirPath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Put("locked", "x");
  ::chmod(Path("locked").c_str(), 0);
  // The read error wraps the open error, both naming the absolute path.
  EXPECT_EQ(Error("q", {"locked"}), "failed to read context file \"" + Path("locked") + "\": open " +
                                        Path("locked") + ": permission denied");
  Put("dir/locked/inner", "x");
  ::chmod(Path("dir/locked").c_str(), 0);
  // An unreadable subdirectory fails the whole expansion rather than becoming a skipped entry.
  EXPECT_EQ(Error("q", {"dir"}), "failed to expand context path \"dir\": open " + Path("dir/locked") +
                                     ": permission denied");
  ::chmod(Path("dir/locked").c_str(), 0755);
}

TEST_F(PromptBuilderTest, TranscriptReplayWrapsTheRequestAfterFinishedTurns) {
  auto plain = builder_.BuildForHarness("ok", {});
  // With no history the request comes back with no transcript wrapper.
  EXPECT_EQ(*plain, "ok");

  AddTurn("user", "hi");
  AddTurn("assistant", "hello");
  // A quote in the role is escaped as \" in the attribute.
  AddTurn("we\"ird", "x");
  auto r = builder_.BuildForHarness(" ok ", {});
  ASSERT_TRUE(r.has_value());
  // Every stored turn is replayed in order, and the request after them is trimmed, " ok " giving
  // ok.
  EXPECT_EQ(*r,
            "You are continuing an existing Wexlam Dev conversation. The backend is replaying the prior "
            "transcript because the frontend may disconnect and the ACP session may need to be recreated. Treat "
            "the transcript below as the authoritative conversation history and continue naturally from it.\n\n"
            "<conversation>\n"
            "<message role=\"user\">\nhi\n</message>\n"
            "<message role=\"assistant\">\nhello\n</message>\n"
            "<message role=\"we\\\"ird\">\nx\n</message>\n"
            "</conversation>\n\n"
            "Continue from that conversation and answer the latest user request below.\n\n"
            "ok");
  // A build error is returned before the transcript is looked at.
  EXPECT_EQ(Error("q", {"../x"}), "path is outside the workspace");
}

}  // namespace
}  // namespace wexlam::chat
