// The review panel through the development relay's phone route: read the
// diff of a real repository, stage one hunk cut from it, and see it move.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tests/support/agent_fixture.h"

namespace wexlam::testing {
namespace {

namespace json = boost::json;

// For n = 3 gives "line1\nline2\nline3\n".
std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

std::string Edited() {
  std::string s = Lines(40);
  s.replace(s.find("line2\n"), 6, "LINE2\n");
  s.replace(s.find("line30\n"), 7, "LINE30\n");
  return s;
}

void Git(const std::string& ws, const std::string& args) {
  // Runs git through the shell with the workspace single-quoted and output discarded; the ASSERT
  // returns only from this helper, not from the test.
  ASSERT_EQ(std::system(("git -C '" + ws + "' " + args + " >/dev/null").c_str()), 0) << args;
}

// One JSON-RPC call on a phone session; the answer object.
json::object Call(WsClient& ws, const std::string& method, const std::string& params = "{}") {
  // The counter is shared by every call in the process, so each request gets a fresh id and its
  // answer can be told apart from notifications and older answers.
  static int id = 0;
  const int mine = ++id;
  EXPECT_TRUE(ws.SendText(R"({"jsonrpc":"2.0","id":)" + std::to_string(mine) + R"(,"method":")" + method +
                          R"(","params":)" + params + "}"));
  // Reads until the answer with this id arrives; a read that times out after 30 seconds ends the
  // loop and records a failure.
  while (auto text = ws.Read(std::chrono::seconds(30))) {
    auto msg = json::parse(*text).as_object();
    if (msg.contains("id") && msg.at("id") == mine) return msg;
  }
  ADD_FAILURE() << "no answer to " << method;
  return {};
}

// The first hunk of `path` in a diff text, with the file's header lines.
std::string FirstHunk(const std::string& diff, const std::string& path) {
  // Keeps the file's header lines and its first hunk, which together form a patch that stages one
  // hunk.
  std::istringstream in(diff);
  std::string line, out;
  bool inFile = false;
  int hunks = 0;
  while (std::getline(in, line)) {
    // Each "diff --git" line restarts the check, so "diff --git a/f.txt b/f.txt" turns collecting
    // on and the next file's header turns it off.
    if (line.starts_with("diff --git ")) inFile = line.ends_with(" b/" + path);
    if (!inFile) continue;
    // hunks is only incremented on "@@" lines, so the first hunk header is kept and the second
    // stops collection.
    if (line.starts_with("@@") && ++hunks > 1) break;
    out += line + "\n";
  }
  return out;
}

TEST(GitE2ETest, PhoneStagesOneHunkFromTheDiff) {
  std::string error;
  AgentFixture::Options options;
  // Commits 40 lines, rewrites f.txt into two unstaged hunks, and adds an untracked file whose
  // name has quotes and whose content has a Latin-1 byte; the test expects that file in the
  // unstaged diff as a binary patch.
  options.prepareWorkspace = [](const std::string& ws) {
    Git(ws, "init -q .");
    Git(ws, "config user.email t@example.com");
    Git(ws, "config user.name T");
    std::ofstream(ws + "/f.txt") << Lines(40);
    Git(ws, "add f.txt");
    Git(ws, "commit -q -m base");
    std::ofstream(ws + "/f.txt") << Edited();
    std::ofstream(ws + "/latin \"q\".txt") << "caf\xe9\n";
  };
  options.connectLocal = false;
  options.waitForRelay = true;
  auto fx = AgentFixture::Start(std::move(options), &error);
  ASSERT_NE(fx, nullptr) << error;
  auto phone = fx->ConnectPhone();
  ASSERT_NE(phone, nullptr);

  auto first = Call(*phone, "wexlam.dev.agent.v1.GitService/GetGitDiff");
  ASSERT_TRUE(first.contains("result")) << json::serialize(first);
  const auto& r1 = first.at("result").as_object();
  const std::string unstaged(r1.at("unstagedDiff").as_string());
  // Nothing is staged yet, and the empty field is left out of the reply.
  EXPECT_FALSE(r1.contains("stagedDiff"));
  EXPECT_NE(unstaged.find("+LINE2"), std::string::npos);
  EXPECT_NE(unstaged.find("+LINE30"), std::string::npos);
  EXPECT_NE(unstaged.find("GIT binary patch"), std::string::npos);  // the Latin-1 file
  EXPECT_EQ(r1.at("worktreeStats").at("unstagedFileCount").as_int64(), 2);

  // Stages only the LINE2 hunk, cut from the unstaged diff just read.
  json::object apply{{"patch", FirstHunk(unstaged, "f.txt")}, {"mode", "APPLY_GIT_PATCH_MODE_STAGE"}};
  auto applied = Call(*phone, "wexlam.dev.agent.v1.GitService/ApplyGitPatch", json::serialize(apply));
  ASSERT_TRUE(applied.contains("result")) << json::serialize(applied);

  auto second = Call(*phone, "wexlam.dev.agent.v1.GitService/GetGitDiff");
  ASSERT_TRUE(second.contains("result")) << json::serialize(second);
  const auto& r2 = second.at("result").as_object();
  const std::string staged2(r2.at("stagedDiff").as_string());
  const std::string unstaged2(r2.at("unstagedDiff").as_string());
  EXPECT_NE(staged2.find("+LINE2"), std::string::npos);
  // Only the first hunk went into the index.
  EXPECT_EQ(staged2.find("LINE30"), std::string::npos);
  // The newline keeps "+LINE2" from matching inside "+LINE30", which must stay unstaged.
  EXPECT_EQ(unstaged2.find("+LINE2\n"), std::string::npos);
  EXPECT_NE(unstaged2.find("+LINE30"), std::string::npos);
  std::ifstream onDisk(fx->Workspace() + "/f.txt");
  // Staging changes only the index; the working file still holds both edits.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(onDisk), {}), Edited());

  // A method with another naming scheme, null params and PascalCase fields; to_number accepts
  // whichever number kind the reply uses.
  auto stats = Call(*phone, "wexlamdev.getGitStats", "null");
  ASSERT_TRUE(stats.contains("result")) << json::serialize(stats);
  const auto& s = stats.at("result").as_object();
  EXPECT_EQ(s.at("StagedFileCount").to_number<double>(), 1);
  EXPECT_EQ(s.at("StagedHunkCount").to_number<double>(), 1);
  // The remaining LINE30 hunk; the binary patch of the untracked file adds no hunk.
  EXPECT_EQ(s.at("UnstagedHunkCount").to_number<double>(), 1);  // the binary patch has none
  EXPECT_EQ(s.at("StagedPaths").as_array(), json::array{"f.txt"});
  EXPECT_EQ(s.at("Files").as_array().size(), 2u);
  EXPECT_EQ(s.at("Files").at(0).at("Path").as_string(), "f.txt");

  // Whole files out of the index, then the hunk back in with the mode left
  // unspecified (which stages).
  auto unstaged3 = Call(*phone, "wexlam.dev.agent.v1.GitService/UnstageGitFiles", R"({"paths":[" f.txt",""]})");
  // The paths include a leading space and an empty string, and the test expects the call to
  // succeed and f.txt to leave the index.
  ASSERT_TRUE(unstaged3.contains("result")) << json::serialize(unstaged3);
  auto counts = Call(*phone, "wexlam.dev.agent.v1.GitService/GetGitWorktreeStats");
  ASSERT_TRUE(counts.contains("result")) << json::serialize(counts);
  // A zero count is omitted from the reply, so its absence means nothing is staged.
  EXPECT_FALSE(counts.at("result").at("worktreeStats").as_object().contains("stagedFileCount"));
  // No mode field: the test expects the unspecified mode to stage.
  json::object again{{"patch", FirstHunk(unstaged, "f.txt")}};
  ASSERT_TRUE(Call(*phone, "wexlam.dev.agent.v1.GitService/ApplyGitPatch", json::serialize(again)).contains("result"));
  counts = Call(*phone, "wexlam.dev.agent.v1.GitService/GetGitWorktreeStats");
  EXPECT_EQ(counts.at("result").at("worktreeStats").at("stagedFileCount").as_int64(), 1);

  // Outside a repository the method fails with the reason.
  const std::string outside = fx->Root() + "/not-a-repo";
  std::filesystem::create_directories(outside);
  // Moving the working directory outside any repository makes the next GetGitDiff fail.
  json::object cd{{"path", outside}};
  ASSERT_TRUE(Call(*phone, "wexlam.dev.agent.v1.WorkspaceService/SetWorkingDirectory", json::serialize(cd))
                  .contains("result"));
  auto failed = Call(*phone, "wexlam.dev.agent.v1.GitService/GetGitDiff");
  ASSERT_TRUE(failed.contains("error")) << json::serialize(failed);
  // An implementation failure, reported as -32603 with the service and method named before the
  // reason.
  EXPECT_EQ(failed.at("error").at("code").as_int64(), -32603);
  EXPECT_TRUE(std::string(failed.at("error").at("message").as_string())
                  .starts_with("GitService.GetGitDiff failed: git diff is unavailable for \"" + outside + "\": "))
      << json::serialize(failed);

  // Closes the phone session before the agent is stopped; a status of 0 after SIGTERM is the
  // expected clean exit.
  phone.reset();
  EXPECT_EQ(fx->StopAgent(SIGTERM).status, 0);
}

}  // namespace
}  // namespace wexlam::testing
