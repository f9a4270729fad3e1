/*
 * Tests saving and loading the terminal tab snapshot as JSON. Marshalling uses camelCase keys and
 * omits empty fields. A missing path, a missing file or a blank file loads as no snapshot rather
 * than an error, while malformed content is an error and unknown keys are ignored. Writing
 * produces an owner-only file in an owner-only directory, refuses a symlinked directory, and
 * replaces a symlinked file without touching its target.
 */
#include "services/terminal/state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/config/storage/test_env.h"

namespace wexlam::terminal {
namespace {

class StateFileTest : public ::testing::Test {
 protected:
  // Defaults to the usual per-workspace state file under the isolated home.
  std::string Path(const std::string& name = "terminal-sessions/ws.json") { return home_.Root() + "/" + name; }
  testenv::IsolatedHome home_;
};

TEST_F(StateFileTest, RoundTripsAndLeavesOutEmptyValues) {
  v1::GetTerminalStateResponse snap;
  // The surrounding spaces are trimmed in the JSON output below.
  snap.set_active_tab_id(" terminal-1 ");
  // This exceeds 2^53, so the expected JSON shows it must be written as an exact integer, not as a
  // rounded double.
  snap.set_version(1765000000000000001);
  auto* a = snap.add_tabs();
  a->set_id("terminal-1");
  a->set_session_id("terminal-session-2");
  a->set_title("Terminal 1");
  a->set_working_directory("/src");
  a->set_status(v1::TERMINAL_TAB_STATUS_EXITED);
  a->set_exit_code(-1);
  a->set_columns(80);
  a->set_rows(24);
  // The explicit length of 8 keeps the leading NUL, so arbitrary bytes must come back unchanged
  // through the text encoding in the JSON.
  a->set_recent_output(std::string("\x00\xff$ ls\r\n", 8));
  auto* b = snap.add_tabs();
  b->set_id("terminal-3");
  // An empty output, like every other empty field, is left out, so this tab marshals to its id
  // alone.
  b->set_recent_output("");

  EXPECT_EQ(MarshalTerminalStateSnapshot(snap),
            R"({"activeTabId":"terminal-1","tabs":[{"id":"terminal-1","sessionId":"terminal-session-2",)"
            R"("title":"Terminal 1","workingDirectory":"/src","status":"TERMINAL_TAB_STATUS_EXITED",)"
            R"("exitCode":-1,"columns":80,"rows":24,"recentOutput":"AP8kIGxzDQo="},{"id":"terminal-3"}],)"
            R"("version":1765000000000000001})");

  // Spaces around the path are trimmed before writing.
  ASSERT_TRUE(WriteTerminalStateSnapshot(" " + Path() + " ", &snap).has_value());
  auto back = LoadTerminalStateSnapshot(Path()).value();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->active_tab_id(), "terminal-1");
  EXPECT_EQ(back->version(), snap.version());
  ASSERT_EQ(back->tabs_size(), 2);
  EXPECT_EQ(back->tabs(0).recent_output(), a->recent_output());
  EXPECT_EQ(back->tabs(0).exit_code(), -1);
  EXPECT_EQ(back->tabs(0).status(), v1::TERMINAL_TAB_STATUS_EXITED);
  // No status key reads as OPEN; no output stays absent.
  EXPECT_EQ(back->tabs(1).status(), v1::TERMINAL_TAB_STATUS_OPEN);
  EXPECT_FALSE(back->tabs(1).has_recent_output());

  // A message with nothing set marshals to an empty object.
  EXPECT_EQ(MarshalTerminalStateSnapshot(v1::GetTerminalStateResponse()), "{}");
}

TEST_F(StateFileTest, LoadingNothingIsNotAnError) {
  EXPECT_FALSE(LoadTerminalStateSnapshot("  ").value().has_value());
  EXPECT_FALSE(LoadTerminalStateSnapshot(Path("missing.json")).value().has_value());
  // Content that is empty or only whitespace counts as no snapshot.
  for (const char* blank : {"", "\n", "  \t\n "}) {
    testenv::Spit(Path("blank.json"), blank);
    EXPECT_FALSE(LoadTerminalStateSnapshot(Path("blank.json")).value().has_value());
  }
  // Nothing to write: success without a file.
  EXPECT_TRUE(WriteTerminalStateSnapshot("", nullptr).has_value());
  EXPECT_TRUE(WriteTerminalStateSnapshot(Path("none.json"), nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(Path("none.json")));
}

TEST_F(StateFileTest, LoadingReportsBadFiles) {
  // Each input is rejected: an unclosed object, a top-level array, tabs as an object, a string
  // version, invalid encoded output, columns above the 32-bit range (5000000000 > 4294967295) and
  // a numeric activeTabId.
  for (const char* bad : {"{", "[]", R"({"tabs":{}})", R"({"version":"x"})", R"({"tabs":[{"recentOutput":"!!"}]})",
                          R"({"tabs":[{"columns":5000000000}]})", R"({"activeTabId":3})"}) {
    testenv::Spit(Path("bad.json"), bad);
    EXPECT_FALSE(LoadTerminalStateSnapshot(Path("bad.json")).has_value()) << bad;
  }
  // Unknown keys are skipped, the id is trimmed and an unknown status name falls back to OPEN.
  testenv::Spit(Path("unknown.json"), R"({"extra":1,"tabs":[{"id":" t ","status":"WHATEVER","more":[]}]})");
  auto snap = LoadTerminalStateSnapshot(Path("unknown.json")).value();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->tabs(0).id(), "t");
  EXPECT_EQ(snap->tabs(0).status(), v1::TERMINAL_TAB_STATUS_OPEN);
  ASSERT_EQ(::chmod(Path("unknown.json").c_str(), 0), 0);
  // Root bypasses file permissions, so only other users can check that an unreadable file gives an
  // error.
  if (::geteuid() != 0) {
    EXPECT_FALSE(LoadTerminalStateSnapshot(Path("unknown.json")).has_value());
  }
}

TEST(ParseTerminalTabStatus, NamesOrOpen) {
  // Only an exact enum name, after trimming, is accepted; anything else, including lower case,
  // yields OPEN.
  EXPECT_EQ(ParseTerminalTabStatus(" TERMINAL_TAB_STATUS_EXITED "), v1::TERMINAL_TAB_STATUS_EXITED);
  EXPECT_EQ(ParseTerminalTabStatus("TERMINAL_TAB_STATUS_UNSPECIFIED"), v1::TERMINAL_TAB_STATUS_UNSPECIFIED);
  EXPECT_EQ(ParseTerminalTabStatus(""), v1::TERMINAL_TAB_STATUS_OPEN);
  EXPECT_EQ(ParseTerminalTabStatus("exited"), v1::TERMINAL_TAB_STATUS_OPEN);
}

// The file can hold secrets: owner-only, and never written through a
// symbolic link someone planted.
TEST_F(StateFileTest, WritesPrivatelyWithoutFollowingLinks) {
  v1::GetTerminalStateResponse snap;
  snap.add_tabs()->set_recent_output("password123");
  // With umask 0, the expected 0600 and 0700 modes must come from the writer itself rather than
  // the process mask.
  const mode_t oldMask = ::umask(0);
  ASSERT_TRUE(WriteTerminalStateSnapshot(Path(), &snap).has_value());
  ::umask(oldMask);
  EXPECT_EQ(testenv::ModeOf(Path()), 0600);
  EXPECT_EQ(testenv::ModeOf(home_.Root() + "/terminal-sessions"), 0700);

  // A directory that already exists with wider permissions is narrowed.
  std::filesystem::create_directories(home_.Root() + "/wide");
  ::chmod((home_.Root() + "/wide").c_str(), 0755);
  // The writer narrows an existing parent directory to 0700 instead of leaving its wider mode.
  ASSERT_TRUE(WriteTerminalStateSnapshot(Path("wide/x.json"), &snap).has_value());
  EXPECT_EQ(testenv::ModeOf(home_.Root() + "/wide"), 0700);

  // The state directory is a planted link: refused, nothing written there.
  std::filesystem::create_directories(home_.Root() + "/elsewhere");
  std::filesystem::create_directory_symlink(home_.Root() + "/elsewhere", home_.Root() + "/linked");
  // A directory reached through a symbolic link makes the write fail before anything lands in the
  // target.
  EXPECT_FALSE(WriteTerminalStateSnapshot(Path("linked/x.json"), &snap).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(home_.Root() + "/elsewhere"));

  // The file itself is a planted link: replaced, its target untouched.
  testenv::Spit(home_.Root() + "/victim", "keep");
  std::filesystem::remove(Path());
  std::filesystem::create_symlink(home_.Root() + "/victim", Path());
  // The link itself is replaced by a regular file, so the victim keeps "keep".
  ASSERT_TRUE(WriteTerminalStateSnapshot(Path(), &snap).has_value());
  EXPECT_EQ(testenv::Slurp(home_.Root() + "/victim").value(), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(Path()));
  EXPECT_EQ(testenv::ModeOf(Path()), 0600);
  // No temporary files are left behind.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_.Root() + "/terminal-sessions")) {
    ++n;
    EXPECT_FALSE(e.path().string().ends_with(".tmp"));
  }
  // Only ws.json remains, so the write leaves no temporary file beside it.
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace wexlam::terminal
