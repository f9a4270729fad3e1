/*
 * Tests where the config and state directories and the log file of a profile are placed. An XDG
 * base is used only when it is an absolute path; otherwise the path falls back to HOME/.config or
 * HOME/.local/state. A missing directory and its missing parents are created with mode 0700, an
 * existing one keeps its mode, and "local" alone selects the -dev names.
 */
#include "config/storage/dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/config/storage/test_env.h"

namespace wexlam::storage {
namespace {

using testenv::IsolatedHome;
using testenv::ModeOf;

TEST(DirsTest, AbsoluteXdgHomesAreUsedAndCreatedPrivate) {
  IsolatedHome home;
  ::umask(022);
  auto cfg = GetConfigDir(ProfileFor("production"));
  auto state = GetStateDir(ProfileFor("production"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(*cfg, home.ConfigHome() + "/wexlamdev");
  EXPECT_EQ(*state, home.StateHome() + "/wexlamdev");
  // The missing XDG base itself is created as a parent, also private.
  EXPECT_EQ(ModeOf(home.ConfigHome()), 0700);
  EXPECT_EQ(ModeOf(*cfg), 0700);
  EXPECT_EQ(ModeOf(*state), 0700);
}

TEST(DirsTest, UnsetEmptyOrRelativeXdgHomesFallBackToHome) {
  // Unset, empty and both kinds of relative value all fall back to HOME.
  const std::optional<std::string> values[] = {std::nullopt, "", "relative/dir", "./x"};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("<unset>"));
    // A new home each round, so every case creates its directories from nothing.
    IsolatedHome home;
    home.Set("XDG_CONFIG_HOME", value);
    home.Set("XDG_STATE_HOME", value);
    auto cfg = GetConfigDir(ProfileFor("production"));
    auto state = GetStateDir(ProfileFor("production"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    ASSERT_TRUE(state.has_value()) << state.error().Message();
    EXPECT_EQ(*cfg, home.Root() + "/.config/wexlamdev");
    EXPECT_EQ(*state, home.Root() + "/.local/state/wexlamdev");
    EXPECT_EQ(ModeOf(*cfg), 0700);
    EXPECT_EQ(ModeOf(*state), 0700);
  }
}

TEST(DirsTest, ProfileChoosesDirectoryName) {
  IsolatedHome home;
  EXPECT_EQ(*GetConfigDir(ProfileFor("local")), home.ConfigHome() + "/wexlamdev-dev");
  EXPECT_EQ(*GetStateDir(ProfileFor("local")), home.StateHome() + "/wexlamdev-dev");
  // Any environment other than "local" is production.
  EXPECT_EQ(*GetConfigDir(ProfileFor("staging")), home.ConfigHome() + "/wexlamdev");
}

TEST(DirsTest, LogFileIsInStateDirAndNotCreated) {
  IsolatedHome home;
  // The state directory is created for the log, but the file itself is not; ModeOf gives -1 for a
  // missing path.
  auto path = GetLogFilePath(ProfileFor("production"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home.StateHome() + "/wexlamdev/agent.log");
  EXPECT_EQ(ModeOf(home.StateHome() + "/wexlamdev"), 0700);
  EXPECT_EQ(ModeOf(*path), -1);
}

TEST(DirsTest, DirectoryIsRecreatedOnEveryRequest) {
  IsolatedHome home;
  auto first = GetConfigDir(ProfileFor("production"));
  ASSERT_TRUE(first.has_value());
  // Removing the directory and asking again shows nothing is cached: the second call creates it
  // anew.
  ASSERT_EQ(::rmdir(first->c_str()), 0);
  auto again = GetConfigDir(ProfileFor("production"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ModeOf(*again), 0700);
}

TEST(DirsTest, ExistingDirectoryKeepsItsPermissions) {
  IsolatedHome home;
  std::filesystem::create_directories(home.ConfigHome() + "/wexlamdev");
  ::chmod((home.ConfigHome() + "/wexlamdev").c_str(), 0755);
  ASSERT_TRUE(GetConfigDir(ProfileFor("production")).has_value());
  // An existing directory is not chmodded to 0700.
  EXPECT_EQ(ModeOf(home.ConfigHome() + "/wexlamdev"), 0755);
}

TEST(DirsTest, Failures) {
  {
    IsolatedHome home;
    home.Set("HOME", std::nullopt);
    home.Set("XDG_CONFIG_HOME", std::nullopt);
    auto cfg = GetConfigDir(ProfileFor("production"));
    ASSERT_FALSE(cfg.has_value());
    // With both variables unset there is nowhere to go, so the call fails.
    EXPECT_EQ(cfg.error().Message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  {
    // A file where the directory should be.
    IsolatedHome home;
    // A plain file at the directory's path makes creation fail with "not a directory".
    testenv::Spit(home.ConfigHome() + "/wexlamdev", "x");
    auto cfg = GetConfigDir(ProfileFor("production"));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(),
              "mkdir " + home.ConfigHome() + "/wexlamdev: not a directory");
  }
}

}  // namespace
}  // namespace wexlam::storage

namespace wexlam::storage {
namespace {

TEST(ProfileTest, ProfilesAndTheBuiltOne) {
  Profile prod = ProfileFor("production");
  EXPECT_EQ(prod.DirName, "wexlamdev");
  EXPECT_EQ(prod.TokenKey, "access_token");
  EXPECT_EQ(prod.DefaultPort, "17080");
  Profile local = ProfileFor("local");
  EXPECT_EQ(local.DirName, "wexlamdev-dev");
  EXPECT_EQ(local.TokenKey, "access_token_dev");
  EXPECT_EQ(local.DefaultPort, "17091");
  // Only the exact "local" selects the -dev profile; "Local" gets production names but keeps Env
  // as given.
  Profile other = ProfileFor("Local");
  EXPECT_EQ(other.Env, "Local");
  EXPECT_EQ(other.DirName, "wexlamdev");

  Profile built = BuildProfile();
  // The build profile matches the environment the test build was configured with.
  EXPECT_EQ(built.Env, WEXLAM_EXPECTED_BUILD_ENV);
  EXPECT_EQ(built.DirName, ProfileFor(WEXLAM_EXPECTED_BUILD_ENV).DirName);
}

}  // namespace
}  // namespace wexlam::storage
