// Token storage against the real Secret Service client. Which environment the
// binary runs in is set by CTest (see CMakeLists.txt) through
// WEXLAM_TEST_KEYRING:
//   live    a private session bus with an unlocked gnome-keyring
//   nobus   no reachable session bus
//   silent  a private bus whose Secret Service never answers activation
//   refused-worker  no reachable session bus, and GLib's worker thread for
//           the call is refused
// Without the variable every test skips, so running the binary by hand never
// touches the user's own keyring.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/storage/keyring.h"
#include "config/storage/token.h"
#include "tests/config/storage/test_env.h"
#include "tests/support/address_limit.h"

namespace wexlam::storage {
namespace {

using testenv::IsolatedHome;
using testenv::ModeOf;
using testenv::Slurp;

std::string Scenario() {
  const char* v = std::getenv("WEXLAM_TEST_KEYRING");
  return v != nullptr ? v : "";
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Scenario().empty()) GTEST_SKIP() << "needs the private keyring set up by CTest";
    ::umask(022);
  }
  std::string TokenPath() const { return home_.ConfigHome() + "/wexlamdev/token"; }

  IsolatedHome home_;
  std::shared_ptr<Keyring> keyring_ = NewSecretServiceKeyring();
  TokenStore store_{ProfileFor("production"), keyring_};
};

TEST_F(KeyringTest, LiveSecretServiceRoundTrip) {
  if (Scenario() != "live") GTEST_SKIP();
  ASSERT_TRUE(store_.Save("live-token-1").has_value());
  EXPECT_EQ(ModeOf(TokenPath()), -1) << "no token file with a working keyring";
  // Straight from libsecret, so the file fallback cannot be what answered.
  EXPECT_EQ(keyring_->Get("wexlamdev", "access_token"), "live-token-1");
  EXPECT_EQ(store_.Load(), "live-token-1");

  // Saving again replaces the entry.
  ASSERT_TRUE(store_.Save("live-token-2").has_value());
  EXPECT_EQ(store_.Load(), "live-token-2");

  // The other profile's entry is separate.
  TokenStore local(ProfileFor("local"), keyring_);
  EXPECT_TRUE(runtime::Is(local.Load().error(), ErrNotLoggedIn));

  ASSERT_TRUE(store_.Delete().has_value());
  auto entry = keyring_->Get("wexlamdev", "access_token");
  ASSERT_FALSE(entry.has_value());
  EXPECT_TRUE(runtime::Is(entry.error(), ErrKeyringNotFound));
  auto gone = store_.Load();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(runtime::Is(gone.error(), ErrNotLoggedIn));

  auto again = keyring_->Delete("wexlamdev", "access_token");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(runtime::Is(again.error(), ErrKeyringNotFound));
}

TEST_F(KeyringTest, UnavailableSecretServiceFallsBackToFile) {
  if (Scenario() != "nobus" && Scenario() != "silent") GTEST_SKIP();
  auto direct = keyring_->Set("wexlamdev", "access_token", "x");
  ASSERT_FALSE(direct.has_value());
  EXPECT_FALSE(runtime::Is(direct.error(), ErrKeyringNotFound));
  if (Scenario() == "silent") {
    // The call was cut off by our own deadline, not by the bus's.
    EXPECT_EQ(direct.error().Message(), "keyring: no answer within 3000 ms");
  }

  auto none = store_.Load();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(runtime::Is(none.error(), ErrNotLoggedIn));

  ASSERT_TRUE(store_.Save("file-token\n").has_value());
  EXPECT_EQ(Slurp(TokenPath()), "file-token\n");
  EXPECT_EQ(ModeOf(TokenPath()), 0600);
  EXPECT_EQ(store_.Load(), "file-token") << "a stored token is trimmed once where it is loaded";

  ASSERT_TRUE(store_.Delete().has_value());
  EXPECT_EQ(ModeOf(TokenPath()), -1);
  EXPECT_TRUE(runtime::Is(store_.Load().error(), ErrNotLoggedIn));
}

// Part of a call runs on a worker thread GLib starts for itself. When the
// system refuses that thread (CTest has a preloaded library refuse it), the
// call is never completed, and the wait for it still ends at the deadline.
TEST_F(KeyringTest, ACallThatNeverCompletesEndsAtItsDeadline) {
  if (Scenario() != "refused-worker") GTEST_SKIP();
  auto got = keyring_->Get("wexlamdev", "access_token");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "keyring: no answer within 3000 ms");
}

// Each call's deadline runs on a timer thread. When the system refuses it,
// the call fails at once instead of going to a Secret Service that never
// answers with nothing to bound it.
TEST(KeyringDeathTest, ACallWhoseDeadlineCannotStartFailsAtOnce) {
  if (Scenario() != "silent") GTEST_SKIP() << "needs the never-answering Secret Service";
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto keyring = NewSecretServiceKeyring();
        if (!wexlam::testing::CapAddressSpace(1 << 20)) std::_Exit(3);
        auto got = keyring->Get("wexlamdev", "access_token");
        if (got || got.error().Message().rfind("keyring: starting a thread: ", 0) != 0) std::_Exit(4);
        auto set = keyring->Set("wexlamdev", "access_token", "x");
        if (set || set.error().Message().rfind("keyring: starting a thread: ", 0) != 0) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexlam::storage
