/*
 * Checks how user settings are loaded from and saved to settings.json under the isolated XDG
 * config home for the production profile. Each test gets a fresh IsolatedHome and a 022 umask, so
 * the modes it checks come from the storage code and not from the runner's environment. The tests
 * pin down these rules: a missing file gives defaults and is not created; a file lacking a key is
 * rewritten with both keys and keeps its mode; a complete file is left byte for byte; and
 * malformed or unreadable content is an error that leaves the file untouched.
 */
#include "config/storage/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/storage/dirs.h"
#include "tests/config/storage/test_env.h"

namespace wexlam::storage {
namespace {

using testenv::IsolatedHome;
using testenv::ModeOf;
using testenv::Slurp;
using testenv::Spit;

class SettingsTest : public ::testing::Test {
 protected:
  // With the umask fixed at 022, the 0700 directory and 0600 file modes checked below can only
  // come from what the storage code asked for.
  void SetUp() override { ::umask(022); }
  std::string SettingsPath() const { return home_.ConfigHome() + "/wexlamdev/settings.json"; }
  const Profile profile_ = ProfileFor("production");
  IsolatedHome home_;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndIsNotCreated) {
  auto s = LoadUserSettings(profile_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->PromptBeforeUpdate);
  EXPECT_TRUE(s->CheckForUpdatesOnStartup);
  EXPECT_EQ(ModeOf(SettingsPath()), -1);
  // Loading still creates the profile directory with mode 0700, even though it writes no file.
  EXPECT_EQ(ModeOf(home_.ConfigHome() + "/wexlamdev"), 0700);
}

TEST_F(SettingsTest, SaveWritesExactTextWithPrivateMode) {
  ASSERT_TRUE(SaveUserSettings({false, true}, profile_).has_value());
  // The exact layout is two-space indent, prompt_before_update first, and no trailing newline.
  EXPECT_EQ(Slurp(SettingsPath()),
            "{\n  \"prompt_before_update\": false,\n  \"check_for_updates_on_startup\": true\n}");
  EXPECT_EQ(ModeOf(SettingsPath()), 0600);
  auto s = LoadUserSettings(profile_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (UserSettings{false, true}));
}

TEST_F(SettingsTest, SaveKeepsPermissionsOfExistingFile) {
  // The file starts as unrelated JSON with mode 0644; saving replaces the content but not the
  // mode.
  Spit(SettingsPath(), "{\"junk\": 1, \"and more\": [1, 2, 3]}", 0644);
  ASSERT_TRUE(SaveUserSettings({true, false}, profile_).has_value());
  EXPECT_EQ(ModeOf(SettingsPath()), 0644);
  EXPECT_EQ(Slurp(SettingsPath()), MarshalUserSettings({true, false}));
}

TEST_F(SettingsTest, FileMissingAKeyIsRewrittenWithBoth) {
  struct Case {
    std::string content;
    UserSettings want;
  };
  // A null value counts as missing, so it takes the default true. A key that is present keeps its
  // value, and the other key is added as true.
  const Case cases[] = {
      {R"({"prompt_before_update": false})", {false, true}},
      {R"({"check_for_updates_on_startup": false, "theme": "dark"})", {true, false}},
      {"{}", {true, true}},
      {R"({"prompt_before_update": null})", {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Spit(SettingsPath(), c.content, 0640);
    auto s = LoadUserSettings(profile_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(*s, c.want);
    // Rewritten byte for byte, unknown keys gone, permissions kept.
    EXPECT_EQ(Slurp(SettingsPath()), MarshalUserSettings(c.want));
    EXPECT_EQ(ModeOf(SettingsPath()), 0640);
  }
}

// Both keys are present, so nothing is rewritten; the extra key and the original key order
// survive.
TEST_F(SettingsTest, CompleteFileWithUnknownKeysIsLeftAlone) {
  const std::string content =
      R"({"check_for_updates_on_startup": false, "extra": {"a": 1}, "prompt_before_update": true})";
  Spit(SettingsPath(), content);
  auto s = LoadUserSettings(profile_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s, (UserSettings{true, false}));
  EXPECT_EQ(Slurp(SettingsPath()), content);
}

TEST_F(SettingsTest, FailedRewriteStillReturnsTheSettings) {
  Spit(SettingsPath(), R"({"prompt_before_update": false})", 0400);
  // Root ignores the 0400 mode, so the rewrite would succeed and the test would prove nothing.
  if (::access(SettingsPath().c_str(), W_OK) == 0) GTEST_SKIP() << "running as root";
  // The rewrite fails on the read-only file, yet the parsed value, with the default filled in for
  // the missing key, is still returned.
  auto s = LoadUserSettings(profile_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s, (UserSettings{false, true}));
}

TEST_F(SettingsTest, MalformedContentIsAnErrorAndTheFileIsKept) {
  // Rejected in turn: broken syntax, empty input, a trailing comma, two top-level values, a
  // non-object top level, and a string where a boolean is wanted.
  const std::string bad[] = {
      "{not json", "", "{\"prompt_before_update\": true,}", "{} {}", "[]", "true",
      R"({"prompt_before_update": "no"})",
  };
  for (const std::string& content : bad) {
    SCOPED_TRACE(content);
    Spit(SettingsPath(), content);
    auto s = LoadUserSettings(profile_);
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(s.error().Message().empty());
    EXPECT_EQ(Slurp(SettingsPath()), content);
  }
}

TEST_F(SettingsTest, UnreadableFileIsAnError) {
  // A directory in the file's place cannot be read.
  std::filesystem::create_directories(SettingsPath());
  auto s = LoadUserSettings(profile_);
  ASSERT_FALSE(s.has_value());
  // The error names the operation and the path, followed by the system reason.
  EXPECT_EQ(s.error().Message(), "read " + SettingsPath() + ": is a directory");
}

}  // namespace
}  // namespace wexlam::storage
