/*
 * Checks how per-workspace state file paths are built: a base directory chosen from
 * XDG_CONFIG_HOME, HOME or TMPDIR, a wexlam-dev folder with one subfolder per kind of state, and a
 * file name made of a sanitized label plus a suffix. The label comes from the last element of the
 * workspace directory. The tests show the suffix changes with the harness and with the lexically
 * cleaned path. Each resolver takes an EnvLookup, so FakeEnv maps pin the environment, and
 * ProcessEnv is checked once against the real one. The label and segment tests fix the sanitizing
 * rules: trimming, lowercasing and one dash per code point.
 */
#include "internal/workspace/statepaths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace wexlam::workspace {
namespace {

namespace v1 = dev::agent::v1;

// Turns a fixed map into an EnvLookup. A name missing from the map yields nullopt, while a name
// mapped to "" yields an empty string, so the cases can tell unset apart from empty.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Only HOME is set, so every path resolved with this lookup lies under /home/dev/.config.
const EnvLookup kDevHome = FakeEnv({{"HOME", "/home/dev"}});

TEST(StatePaths, WorkedExamples) {
  // Worked example: the last element "My Project" becomes the label my-project. The chat file and
  // the terminal file share one name and differ only in their folder.
  auto paths = ResolveStatePaths("/home/dev/My Project", v1::HARNESS_CLAUDE_CODE, kDevHome);
  EXPECT_EQ(paths.ChatSessionFile,
            "/home/dev/.config/wexlam-dev/chat-sessions/my-project-5bd09cb3a27f7ee6.json");
  EXPECT_EQ(paths.TerminalStateFile,
            "/home/dev/.config/wexlam-dev/terminal-sessions/my-project-5bd09cb3a27f7ee6.json");

  // Another harness and another directory give another suffix, while the base still comes from
  // HOME.
  EXPECT_EQ(ResolvePersistentStateFilePath("/srv/app", v1::HARNESS_GEMINI_CLI, "chat-sessions",
                                           kDevHome),
            "/home/dev/.config/wexlam-dev/chat-sessions/app-9a5dd2e7310a6166.json");
}

TEST(StatePaths, FileNameIdentity) {
  // Every call uses the same folder and environment, so only the directory and the harness can
  // change the result.
  auto name = [](std::string_view dir, v1::Harness h) {
    return ResolvePersistentStateFilePath(dir, h, "chat-sessions", kDevHome);
  };
  const std::string ref = name("/srv/app", v1::HARNESS_GEMINI_CLI);
  // Lexical cleaning: the same directory written differently.
  EXPECT_EQ(name("/srv/app/", v1::HARNESS_GEMINI_CLI), ref);
  EXPECT_EQ(name("/srv/./app", v1::HARNESS_GEMINI_CLI), ref);
  // The doubled slash and the x/.. pair cancel out lexically, so this still names /srv/app.
  EXPECT_EQ(name("/srv//x/../app", v1::HARNESS_GEMINI_CLI), ref);
  // A different harness, a different directory with the same last element,
  // or a relative form of the path: different files.
  EXPECT_NE(name("/srv/app", v1::HARNESS_CLAUDE_CODE), ref);
  EXPECT_NE(name("/opt/app", v1::HARNESS_GEMINI_CLI), ref);
  // A relative path is not equated with the absolute path of the same spelling, so srv/app and
  // /srv/app give different files.
  EXPECT_NE(name("srv/app", v1::HARNESS_GEMINI_CLI), ref);
  EXPECT_NE(name("./app", v1::HARNESS_GEMINI_CLI), name("/srv/app", v1::HARNESS_GEMINI_CLI));
}

TEST(StatePaths, BaseDirectory) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The order the cases fix: an absolute XDG_CONFIG_HOME is used as is, then HOME with .config
  // added, then TMPDIR, then /tmp. A blank or relative value is skipped as if it were unset.
  const std::vector<Case> cases = {
      {"xdg wins", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}, {"TMPDIR", "/t"}}, "/x/cfg"},
      {"home", {{"HOME", "/home/u"}, {"TMPDIR", "/t"}}, "/home/u/.config"},
      {"blank xdg counts as unset", {{"XDG_CONFIG_HOME", "  "}, {"HOME", "/home/u"}},
       "/home/u/.config"},
      // Like the settings and the token: relative to nothing in particular,
      // so it does not count.
      {"relative xdg counts as unset", {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {"relative xdg without home", {{"XDG_CONFIG_HOME", "./cfg"}, {"TMPDIR", "/t"}}, "/t"},
      {"tmpdir", {{"TMPDIR", "/var/tmp/me"}}, "/var/tmp/me"},
      {"empty tmpdir", {{"TMPDIR", ""}}, "/tmp"},
      {"empty home", {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}}, "/tmp"},
      {"nothing", {}, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvLookup env = FakeEnv(c.env);
    EXPECT_EQ(StateBaseDir(env), c.want);
    auto paths = ResolveStatePaths("/w/proj", v1::HARNESS_COPILOT, env);
    // Every state file lies under <base>/wexlam-dev/, whichever rule chose the base.
    const std::string prefix = c.want + "/wexlam-dev/";
    // 14 is the length of chat-sessions/, so the slice is exactly the prefix plus that folder.
    EXPECT_EQ(paths.ChatSessionFile.substr(0, prefix.size() + 14), prefix + "chat-sessions/");
    // 18 is the length of terminal-sessions/.
    EXPECT_EQ(paths.TerminalStateFile.substr(0, prefix.size() + 18),
              prefix + "terminal-sessions/");
    // Same name, only the directory differs.
    EXPECT_EQ(paths.ChatSessionFile.substr(paths.ChatSessionFile.rfind('/')),
              paths.TerminalStateFile.substr(paths.TerminalStateFile.rfind('/')));
    // The agent's lock lies beside them, under the same name.
    const std::string lock = ResolveAgentLockFile("/w/proj", v1::HARNESS_COPILOT, env);
    // Subtracting 5 drops the .json ending. For /w/proj the slice of
    // .../chat-sessions/proj-<suffix>.json is /proj-<suffix>, so the lock must be
    // .../agent-locks/proj-<suffix>.lock.
    EXPECT_EQ(lock, prefix + "agent-locks" +
                        paths.ChatSessionFile.substr(paths.ChatSessionFile.rfind('/'),
                                                     paths.ChatSessionFile.size() - paths.ChatSessionFile.rfind('/') - 5) +
                        ".lock");
  }
}

TEST(StatePaths, ProcessEnvironment) {
  ::setenv("WEXLAM_STATEPATHS_TEST", "v", 1);
  // setenv with overwrite 1 replaces any earlier value. The second lookup sees the unsetenv, so
  // ProcessEnv must read the live environment on each call rather than a copy taken once.
  EXPECT_EQ(ProcessEnv()("WEXLAM_STATEPATHS_TEST"), "v");
  ::unsetenv("WEXLAM_STATEPATHS_TEST");
  EXPECT_EQ(ProcessEnv()("WEXLAM_STATEPATHS_TEST"), std::nullopt);
}

TEST(StatePaths, WorkspaceLabel) {
  // The label is the sanitized last path element, after outer white space and trailing slashes are
  // trimmed. When nothing survives it falls back to workspace: "/home/..." gives three dashes,
  // which are trimmed away. Ü and ï each become one dash, so -n-code loses its leading dash to
  // give n-code.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/dev/My Project", "my-project"},
      {"/home/a/Web App 2", "web-app-2"},
      {"  /home/a/Web App 2/  ", "web-app-2"},
      {"/srv/app", "app"},
      {"relative/dir_x", "dir_x"},
      {"/", "workspace"},
      {"", "workspace"},
      {"   ", "workspace"},
      {".", "workspace"},
      {"/home/...", "workspace"},
      {"/home/Ünïcode", "n-code"},
  };
  for (const auto& [dir, want] : cases) {
    EXPECT_EQ(GetWorkspaceLabel(dir), want) << "dir " << dir;
  }
}

TEST(StatePaths, SanitizeSessionPathSegment) {
  // Letters are lowercased and digits, _ and - are kept. Every other code point becomes one -,
  // then - is trimmed from both ends. Inner runs are not merged, so a..b keeps two dashes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Project", "my-project"},
      {"--A.b--", "a-b"},
      {"  keep_me-0-9 ", "keep_me-0-9"},
      {"a..b", "a--b"},  // runs of "-" are not merged
      {"/", ""},
      {".", ""},
      {"", ""},
      {"Ünïcode", "n-code"},
      {"日本x", "x"},                     // one "-" per code point, not per byte
      {"a\xff" "b", "a-b"},             // an invalid byte is one character too
      {"A\xe2\x82\xac" "B", "a-b"},     // euro sign: three bytes, one "-"
      {"x\u00a0y", "x-y"},              // an inner no-break space is not trimmed
  };
  // Inputs such as "a\xff" "b" are split literals. A hex escape runs on through every following
  // hex digit, so joined they would form one escape instead of ending before b or B.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SanitizeSessionPathSegment(in), want) << "input " << in;
  }
}

}  // namespace
}  // namespace wexlam::workspace
