/*
 * Tests LoadBaseConfig and NewConfig against an isolated home and an in-memory keyring. They cover
 * per-profile defaults, the port, socks port and CA certificate read from the environment, the
 * token taken from the keyring of the profile with a file fallback, and how failures are worded
 * and wrapped. Options builds the LoadOptions from an environment name, a URL and the fixture's
 * shared keyring, so a test can seed or switch off the keyring before loading.
 */
#include "config/config.h"

#include <filesystem>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "config/storage/token.h"
#include "tests/config/storage/fake_keyring.h"
#include "tests/config/storage/test_env.h"

namespace wexlam::config {
namespace {

namespace v1 = dev::agent::v1;
using testenv::FakeKeyring;
using testenv::IsolatedHome;
using testenv::Spit;

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // Unsets the overrides, so values from the surrounding environment cannot change the expected
    // defaults.
    home_.Set("WEXLAMDEV_PORT", std::nullopt);
    home_.Set("WEXLAMDEV_SOCKS_PORT", std::nullopt);
    home_.Set("WEXLAMDEV_CA_CERT", std::nullopt);
  }
  LoadOptions Options(std::string_view env = "production",
                      std::string url = "https://backend.example:8443/base") const {
    return LoadOptions{storage::ProfileFor(env), std::move(url), keyring_};
  }

  IsolatedHome home_;
  // Shared, so the LoadOptions given to the loader see the entries and flags the test sets on this
  // same object.
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
};

TEST_F(ConfigTest, BaseConfigFromProfileAndDefaults) {
  auto cfg = LoadBaseConfig(true, Options());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Port, 17080);
  EXPECT_EQ(cfg->Version.String(), "v0.0.4");
  EXPECT_EQ(cfg->Env, "production");
  EXPECT_EQ(cfg->WorkspaceDefaultDir, "");
  EXPECT_EQ(cfg->Harness, v1::HARNESS_UNSPECIFIED);
  // The URL is kept as given, with its port and path.
  EXPECT_EQ(cfg->RemoteServerURL.buffer(), "https://backend.example:8443/base");
  EXPECT_EQ(cfg->RemoteServerURL.host(), "backend.example");
  EXPECT_EQ(cfg->Token, "");
  ASSERT_NE(cfg->UserSettings, nullptr);
  // With no settings file, both user settings come out true.
  EXPECT_EQ(*cfg->UserSettings, (storage::UserSettings{true, true}));
  EXPECT_EQ(cfg->CACertPath, "");
  EXPECT_TRUE(cfg->InsecureSkipTLS);

  // The local profile differs in Port, Env and InsecureSkipTLS.
  auto local = LoadBaseConfig(false, Options("local"));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->Port, 17091);
  EXPECT_EQ(local->Env, "local");
  EXPECT_FALSE(local->InsecureSkipTLS);
}

TEST_F(ConfigTest, BuildDefaultsAreUsable) {
  LoadOptions defaults = LoadOptions::Defaults();
  // Which profile the defaults use depends on the build, so either directory name is accepted.
  EXPECT_TRUE(defaults.Profile.DirName == "wexlamdev" || defaults.Profile.DirName == "wexlamdev-dev");
  EXPECT_TRUE(boost::urls::parse_uri(defaults.DefaultRemoteServerURL).has_value());
  EXPECT_NE(defaults.Keyring, nullptr);
}

TEST_F(ConfigTest, PortFromEnvironment) {
  struct Case {
    std::string value;
    int want;
  };
  // The expected values show that surrounding spaces are trimmed and a leading "+" is accepted.
  // Anything that is not a whole decimal number, or that does not fit in an int such as
  // "99999999999", gives 0, and "-1" comes through as -1.
  const Case cases[] = {
      {"8080", 8080}, {" 9000 ", 9000}, {"+81", 81}, {"", 0},      {"  ", 0},
      {"abc", 0},     {"12a", 0},       {"0x10", 0}, {"1.5", 0},   {"99999999999", 0},
      {"-1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("WEXLAMDEV_PORT=\"" + c.value + "\"");
    // The variable is set only for this iteration, so cases do not leak into each other.
    testenv::ScopedEnv port("WEXLAMDEV_PORT", c.value);
    auto cfg = LoadBaseConfig(false, Options("local"));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->Port, c.want);
  }
}

TEST_F(ConfigTest, SocksPortDefaultsToTheFixedPortUnlessSet) {
  // When unset, the socks port is 17082 in both profiles, unlike Port.
  EXPECT_EQ(LoadBaseConfig(false, Options("local"))->SocksPort, 17082);
  EXPECT_EQ(LoadBaseConfig(false, Options("production"))->SocksPort, 17082);
  // Set, it parses like WEXLAMDEV_PORT: 0 (also for a blank or bad value)
  // lets the system pick a free port.
  for (auto [value, want] : {std::pair<const char*, int>{" 18082 ", 18082}, {"0", 0}, {"", 0}, {"x", 0}}) {
    SCOPED_TRACE(value);
    testenv::ScopedEnv socks("WEXLAMDEV_SOCKS_PORT", value);
    EXPECT_EQ(LoadBaseConfig(false, Options())->SocksPort, want);
  }
}

TEST_F(ConfigTest, CACertPathFromEnvironment) {
  home_.Set("WEXLAMDEV_CA_CERT", "/etc/corp/ca.pem");
  auto cfg = LoadBaseConfig(false, Options());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->CACertPath, "/etc/corp/ca.pem");
}

TEST_F(ConfigTest, TokenComesFromStorageOfTheSameProfile) {
  // The keyring key is the service "wexlamdev" with the profile's token key, here
  // access_token_dev. Production looks up access_token, which is absent, so its token is empty.
  keyring_->entries[{"wexlamdev", "access_token_dev"}] = "dev-tok";
  EXPECT_EQ(LoadBaseConfig(false, Options("local"))->Token, "dev-tok");
  EXPECT_EQ(LoadBaseConfig(false, Options("production"))->Token, "");

  // Without a keyring the fallback file is read, untrimmed.
  keyring_->available = false;
  // With the keyring off, the token is read from the token file in the production profile's config
  // directory.
  Spit(home_.ConfigHome() + "/wexlamdev/token", "file-tok\n");
  EXPECT_EQ(LoadBaseConfig(false, Options("production"))->Token, "file-tok");
}

TEST_F(ConfigTest, Failures) {
  auto badURL = LoadBaseConfig(false, Options("production", "::not a url"));
  ASSERT_FALSE(badURL.has_value());
  // The message names the environment variable and quotes the rejected text.
  EXPECT_EQ(badURL.error().Message(), "invalid WEXLAMDEV_REMOTE_SERVER_URL: ::not a url");

  Spit(home_.ConfigHome() + "/wexlamdev/settings.json", "{broken");
  auto badSettings = LoadBaseConfig(false, Options());
  ASSERT_FALSE(badSettings.has_value());
  EXPECT_TRUE(badSettings.error().Message().starts_with("loading user settings: "))
      << badSettings.error().Message();
  ASSERT_NE(badSettings.error().Unwrap(), nullptr);
  // The outer message is the prefix followed by exactly the wrapped error's message.
  EXPECT_EQ(badSettings.error().Message(),
            "loading user settings: " + badSettings.error().Unwrap()->Message());
  // The same failure reaches start through NewConfig, before the harness.
  auto viaNew = NewConfig("nonsense", "", false, Options());
  // The harness "nonsense" is never reached, so settings are loaded before the harness is parsed.
  ASSERT_FALSE(viaNew.has_value());
  EXPECT_TRUE(viaNew.error().Message().starts_with("loading user settings: "));
}

TEST_F(ConfigTest, NewConfigAddsWorkspaceAndHarness) {
  auto cfg = NewConfig("  Claude ", " /some/dir ", false, Options());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Harness, v1::HARNESS_CLAUDE_CODE);
  // The workspace directory is not trimmed, though the harness name is.
  EXPECT_EQ(cfg->WorkspaceDefaultDir, " /some/dir ");  // as given
  EXPECT_EQ(cfg->Port, 17080);

  auto cwd = NewConfig("gemini", "", false, Options());
  ASSERT_TRUE(cwd.has_value());
  // An empty workspace falls back to the current directory.
  EXPECT_EQ(cwd->WorkspaceDefaultDir, std::filesystem::current_path().string());

  auto bad = NewConfig("emacs", "/w", false, Options());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "unsupported harness \"emacs\" (expected one of: copilot, cursor, claude, gemini)");
}

}  // namespace
}  // namespace wexlam::config
