// The workspace and harness methods end to end: the real agent, started
// with a stand-in Claude tool, driven over /ws.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tests/support/agent_fixture.h"

namespace wexlam::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// One agent and one prepared workspace serve every test of the suite, so state a test changes,
// such as the working directory, carries into the next.
class WorkspaceE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    fx = AgentFixture::Start({.prepareWorkspace =
                                  [](const std::string& ws) {
                                    // A directory outside the workspace holds secret.txt and is
                                    // reached through the link-out symlink, to show that file
                                    // methods follow links.
                                    const std::string outside = OutsideOf(ws);
                                    std::filesystem::create_directories(ws + "/sub");
                                    std::filesystem::create_directories(outside);
                                    std::ofstream(outside + "/secret.txt") << "outside";
                                    std::ofstream(ws + "/b.txt") << "bee";
                                    // b.txt and B.txt differ only in case; byte order puts B
                                    // (0x42) before b (0x62).
                                    std::ofstream(ws + "/B.txt") << "upper";
                                    std::ofstream(ws + "/.hidden") << "h";
                                    // These four bytes are not valid UTF-8, and the explicit
                                    // length keeps the embedded NUL.
                                    std::ofstream(ws + "/bin.dat") << std::string("\xff\xfe\x00\x01", 4);
                                    std::filesystem::create_directory_symlink(outside, ws + "/link-out");
                                  }},
                             &error)
             .release();
    ASSERT_NE(fx, nullptr) << error;
    ws = fx->Workspace();
    outside = OutsideOf(ws);
    client = fx->Local();
  }

  // No test here stops the agent, so teardown stops it whenever it started.
  static void TearDownTestSuite() {
    if (fx != nullptr) {
      fx->CloseLocal();
      EXPECT_EQ(fx->StopAgent(SIGTERM).status, 0);
    }
    delete fx;
    fx = nullptr;
    client = nullptr;
  }

  // A directory beside the workspace, reached through a link inside it.
  static std::string OutsideOf(const std::string& workspace) {
    // For a workspace /tmp/x/ws this gives /tmp/x/outside.
    return std::filesystem::path(workspace).parent_path().string() + "/outside";
  }

  // Calls a method and returns the whole response object.
  static json::object Call(const std::string& method, const std::string& params = "{}") {
    // One counter serves the whole suite, so each request id is new.
    static int id = 0;
    const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                            R"(,"method":"wexlam.dev.agent.v1.)" + method + R"(","params":)" + params + "}";
    EXPECT_TRUE(client->SendText(req));
    // Notifications and live terminal output (the terminal tab announced
    // at start, its shell's prompt) may come first.
    for (;;) {
      auto got = client->Read();
      EXPECT_TRUE(got) << method;
      if (!got) return {};
      json::object m = json::parse(*got).as_object();
      // Skips terminal frames, which carry a type, and notifications, which have a method but no
      // id. The first remaining message is taken as the reply without comparing ids, which works
      // because calls go one at a time.
      if (m.contains("type") || (m.contains("method") && !m.contains("id"))) continue;
      return m;
    }
  }

  static std::string ErrorMessage(const json::object& resp) {
    // A response without an error yields a marked serialization, so a failed comparison shows what
    // came back.
    if (!resp.contains("error")) return "(no error) " + json::serialize(resp);
    return std::string(resp.at("error").at("message").as_string());
  }

  static inline AgentFixture* fx;
  static inline std::string ws, outside;
  static inline WsClient* client;
};

TEST_F(WorkspaceE2ETest, ListingIsByteOrderedAndHidesDotFilesUnlessAsked) {
  auto names = [](const json::object& resp) {
    std::vector<std::string> out;
    for (const auto& e : resp.at("result").at("entries").as_array()) {
      out.emplace_back(e.at("name").as_string());
    }
    return out;
  };
  auto plain = Call("WorkspaceService/ListDirectory", "{}");
  // Dot-files are hidden by default, and the rest is sorted by bytes, so uppercase B.txt comes
  // first.
  EXPECT_EQ(names(plain), (std::vector<std::string>{"B.txt", "b.txt", "bin.dat", "link-out", "sub"}));
  const auto& sub = plain.at("result").at("entries").as_array()[4].as_object();
  EXPECT_EQ(sub.at("isDirectory").as_bool(), true);
  EXPECT_EQ(sub.at("path").as_string(), ws + "/sub");
  // A plain file has no isDirectory field at all, rather than one set to false.
  EXPECT_FALSE(plain.at("result").at("entries").as_array()[0].as_object().contains("isDirectory"));

  auto hidden = Call("WorkspaceService/ListDirectory", R"({"include_hidden":true})");
  // '.' (0x2E) sorts before 'B', so .hidden leads once it is shown.
  EXPECT_EQ(names(hidden).front(), ".hidden");

  auto missing = Call("WorkspaceService/ListDirectory", R"({"path":"nope"})");
  // -32603 is the JSON-RPC internal error code. The message names the operation, the full path and
  // the system's reason.
  EXPECT_EQ(missing.at("error").at("code").as_int64(), -32603);
  EXPECT_EQ(ErrorMessage(missing),
            "WorkspaceService.ListDirectory failed: open " + ws + "/nope: no such file or directory");
}

TEST_F(WorkspaceE2ETest, ReadWriteCreateAndErrorsNameOperationPathAndReason) {
  // The path keeps its surrounding spaces in the request. The stat below finds the file at
  // new.txt, so the spaces are trimmed when resolving, yet ReadFile echoes the path as it was
  // sent.
  auto w = Call("WorkspaceService/WriteFile", R"({"path":" new.txt ","content":"h\u00e9llo"})");
  EXPECT_EQ(json::serialize(w.at("result")), "{}");
  auto r = Call("WorkspaceService/ReadFile", R"({"path":" new.txt "})");
  EXPECT_EQ(r.at("result").at("path").as_string(), " new.txt ");
  EXPECT_EQ(r.at("result").at("content").as_string(), "h\xc3\xa9llo");
  struct stat st {};
  ASSERT_EQ(::stat((ws + "/new.txt").c_str(), &st), 0);
  // The lambda reads the umask by setting it to 0 and then restoring it; with umask 022 the
  // expected mode is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // No containment test on the file methods: a link out of the workspace is
  // followed, like any path the user could type.
  auto out = Call("WorkspaceService/ReadFile", R"({"path":"link-out/secret.txt"})");
  // link-out points at the directory beside the workspace, yet its file is still read.
  EXPECT_EQ(out.at("result").at("content").as_string(), "outside");

  auto bin = Call("WorkspaceService/ReadFile", R"({"path":"bin.dat"})");
  EXPECT_EQ(ErrorMessage(bin), "WorkspaceService.ReadFile failed: read " + ws +
                                   "/bin.dat: file is not valid UTF-8 text");

  auto dirRead = Call("WorkspaceService/ReadFile", R"({"path":"  "})");
  // A path of only spaces resolves to the working directory itself, which ReadFile refuses.
  EXPECT_EQ(ErrorMessage(dirRead), "WorkspaceService.ReadFile failed: read " + ws + ": is a directory");

  auto noParent = Call("WorkspaceService/WriteFile", R"({"path":"a/b/c.txt","content":"x"})");
  // Missing parent directories are not created.
  EXPECT_EQ(ErrorMessage(noParent),
            "WorkspaceService.WriteFile failed: open " + ws + "/a/b/c.txt: no such file or directory");

  EXPECT_TRUE(Call("WorkspaceService/CreateDirectory", R"({"path":"made"})").contains("result"));
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/made"));
  auto again = Call("WorkspaceService/CreateDirectory", R"({"path":"made"})");
  // CreateDirectory on an existing directory fails rather than succeeding quietly.
  EXPECT_EQ(ErrorMessage(again), "WorkspaceService.CreateDirectory failed: mkdir " + ws + "/made: file exists");

  auto unknownField = Call("WorkspaceService/ReadFile", R"({"path":"b.txt","bogus":1})");
  // -32602 is the JSON-RPC invalid params code: unknown fields are rejected.
  EXPECT_EQ(unknownField.at("error").at("code").as_int64(), -32602);
}

TEST_F(WorkspaceE2ETest, WorkingDirectoryResolvesAgainstTheWorkspaceRoot) {
  EXPECT_EQ(Call("WorkspaceService/GetWorkingDirectory").at("result").at("path").as_string(), ws);
  EXPECT_TRUE(Call("WorkspaceService/SetWorkingDirectory", R"({"path":"sub"})").contains("result"));
  EXPECT_EQ(Call("WorkspaceService/GetWorkingDirectory").at("result").at("path").as_string(), ws + "/sub");
  // Relative to the root again, not to the current directory.
  EXPECT_TRUE(Call("WorkspaceService/SetWorkingDirectory", R"({"path":"sub"})").contains("result"));
  EXPECT_EQ(Call("WorkspaceService/GetWorkingDirectory").at("result").at("path").as_string(), ws + "/sub");
  auto blank = Call("WorkspaceService/SetWorkingDirectory", R"({"path":"   "})");
  EXPECT_EQ(ErrorMessage(blank), "WorkspaceService.SetWorkingDirectory failed: path cannot be empty");
  // A refused change leaves the working directory as it was.
  EXPECT_EQ(Call("WorkspaceService/GetWorkingDirectory").at("result").at("path").as_string(), ws + "/sub");
  // File methods now work relative to the new directory.
  std::ofstream(ws + "/sub/inner.txt") << "in";
  EXPECT_EQ(Call("WorkspaceService/ReadFile", R"({"path":"inner.txt"})").at("result").at("content").as_string(), "in");
  // This goes back to the root, since the suite's later tests resolve paths against it.
  EXPECT_TRUE(Call("WorkspaceService/SetWorkingDirectory", R"({"path":"."})").contains("result"));
}

TEST_F(WorkspaceE2ETest, HostileFilesAndNamesFailOnlyTheirOwnRequest) {
  const std::string odd = ws + "/odd";
  std::filesystem::create_directories(odd);
  std::ofstream(odd + "/bad\xffname.txt") << "b";
  std::ofstream(odd + "/good.txt") << "g";
  ASSERT_EQ(::mkfifo((odd + "/pipe").c_str(), 0600), 0);
  std::ofstream(odd + "/huge.bin").close();
  // 8u << 20 is 8388608, so the file is one byte over the read limit; resize_file makes it without
  // writing any data.
  std::filesystem::resize_file(odd + "/huge.bin", (8u << 20) + 1);  // sparse

  struct Case {
    std::string path;
    std::string wantErr;
  } reads[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"odd/pipe", "read " + odd + "/pipe: not a regular file"},
      {"odd/huge.bin", "read " + odd + "/huge.bin: file too large (the limit is 8388608 bytes)"},
  };
  // Reading /dev/zero would never end, and opening a FIFO with no writer blocks, so each refusal
  // must come within a second.
  for (const auto& c : reads) {
    const auto started = std::chrono::steady_clock::now();
    auto resp = Call("WorkspaceService/ReadFile", R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(ErrorMessage(resp), "WorkspaceService.ReadFile failed: " + c.wantErr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.path;
  }

  // One name that is not UTF-8 does not hide its directory.
  auto listing = Call("WorkspaceService/ListDirectory", R"({"path":"odd"})");
  ASSERT_TRUE(listing.contains("result")) << ErrorMessage(listing);
  const auto& entries = listing.at("result").at("entries").as_array();
  // The four entries are the bad name, good.txt, huge.bin and pipe, in byte order.
  ASSERT_EQ(entries.size(), 4u);
  // The 0xff byte is replaced by U+FFFD, UTF-8 EF BF BD, in both the name and the path.
  EXPECT_EQ(entries[0].at("name").as_string(), "bad\xef\xbf\xbdname.txt");
  EXPECT_EQ(entries[0].at("path").as_string(), odd + "/bad\xef\xbf\xbdname.txt");
  EXPECT_EQ(entries[1].at("name").as_string(), "good.txt");

  // A NUL is refused, not taken as the end of the path.
  auto nul = Call("WorkspaceService/WriteFile", R"({"path":"odd/nul\u0000tail.txt","content":"x"})");
  EXPECT_EQ(ErrorMessage(nul), "WorkspaceService.WriteFile failed: path contains a NUL byte");
  // Had the path been cut at the NUL, odd/nul would have been created.
  EXPECT_FALSE(std::filesystem::exists(odd + "/nul"));

  // The agent is still up and serving.
  EXPECT_EQ(Call("WorkspaceService/ReadFile", R"({"path":"odd/good.txt"})").at("result").at("content").as_string(),
            "g");
  // The directory is removed so the workspace is as the other tests of the suite expect it.
  std::filesystem::remove_all(odd);
}

TEST_F(WorkspaceE2ETest, HarnessMethods) {
  auto version = Call("HarnessService/GetHarnessVersion", "{}");
  ASSERT_TRUE(version.contains("result")) << ErrorMessage(version);
  // Called with no harness, the result omits the harness field.
  EXPECT_FALSE(version.at("result").as_object().contains("harness"));
  EXPECT_FALSE(std::string(version.at("result").at("version").as_string()).empty());

  auto models = Call("PromptService/ListModels", R"({"harness":"HARNESS_CLAUDE_CODE"})");
  ASSERT_TRUE(models.contains("result")) << ErrorMessage(models);
  EXPECT_EQ(models.at("result").at("harness").as_string(), "HARNESS_CLAUDE_CODE");
  EXPECT_FALSE(models.at("result").at("availableModels").as_array().empty());

  // A numeric harness value of 4 is refused as unsupported.
  auto other = Call("PromptService/ListModels", R"({"harness":4})");
  EXPECT_EQ(ErrorMessage(other), "PromptService.ListModels failed: unsupported harness");
}

}  // namespace
}  // namespace wexlam::testing
