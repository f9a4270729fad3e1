/*
 * Exercises TokenStore against an in-memory FakeKeyring whose entries, availability and delete
 * failure each test sets directly, so any keyring outcome can be chosen without a Secret Service.
 * A working keyring holds the token under service wexlamdev. When the keyring is unavailable, the
 * token goes to a file under the isolated config home. Load prefers a keyring entry, falls back to
 * the file on keyring errors, trims whitespace and treats a blank token as not logged in. Delete
 * clears both places. The production and local profiles use separate keyring accounts and
 * directories.
 */
#include "config/storage/token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/config/storage/fake_keyring.h"
#include "tests/config/storage/test_env.h"
#include "tests/support/file_size_limit.h"

namespace wexlam::storage {
namespace {

using testenv::FakeKeyring;
using testenv::IsolatedHome;
using testenv::ModeOf;
using testenv::Slurp;
using testenv::Spit;

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  std::string TokenPath(std::string_view dir = "wexlamdev") const {
    return home_.ConfigHome() + "/" + std::string(dir) + "/token";
  }
  IsolatedHome home_;
  // The fake is shared with store_, so a test can change its state after the store is built and
  // inspect what the store wrote.
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  TokenStore store_{ProfileFor("production"), keyring_};
};

TEST_F(TokenTest, WorkingKeyringHoldsTheTokenAndNoFileIsWritten) {
  ASSERT_TRUE(store_.Save("tok-123").has_value());
  EXPECT_EQ(ModeOf(TokenPath()), -1);
  // The production profile maps to service wexlamdev and account access_token.
  EXPECT_EQ(keyring_->entries.at({"wexlamdev", "access_token"}), "tok-123");
  EXPECT_EQ(store_.Load(), "tok-123");
  ASSERT_TRUE(store_.Delete().has_value());
  EXPECT_TRUE(keyring_->entries.empty());
  auto gone = store_.Load();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(runtime::Is(gone.error(), ErrNotLoggedIn));
  EXPECT_EQ(gone.error().Message(), "not logged in; please run 'wexlam-agent login'");
}

TEST_F(TokenTest, LocalProfileUsesItsOwnKeyAndDirectory) {
  TokenStore local(ProfileFor("local"), keyring_);
  ASSERT_TRUE(local.Save("dev-token").has_value());
  // The local profile uses account access_token_dev, so the production store still finds nothing.
  EXPECT_EQ(keyring_->entries.at({"wexlamdev", "access_token_dev"}), "dev-token");
  EXPECT_FALSE(store_.Load().has_value());

  keyring_->available = false;
  ASSERT_TRUE(local.Save("dev-file").has_value());
  // With the keyring off, the local profile writes to the wexlamdev-dev directory and never
  // creates production's wexlamdev/token.
  EXPECT_EQ(Slurp(TokenPath("wexlamdev-dev")), "dev-file");
  EXPECT_EQ(ModeOf(TokenPath()), -1);
}

TEST_F(TokenTest, WithoutKeyringTheFileHoldsTheExactBytesPrivately) {
  keyring_->available = false;
  // Leading spaces and the trailing newline are stored as given; trimming happens only on load.
  const std::string token = "  tok with spaces\n";
  ASSERT_TRUE(store_.Save(token).has_value());
  EXPECT_EQ(Slurp(TokenPath()), token);
  EXPECT_EQ(ModeOf(TokenPath()), 0600);
}

TEST_F(TokenTest, LoadTrimsTheTokenAndTakesABlankOneForNone) {
  // As `echo TOKEN > token` writes it, and the same from the keyring.
  Spit(TokenPath(), "tok-1\n");
  EXPECT_EQ(store_.Load(), "tok-1");
  // The keyring entry now wins over the file, and surrounding whitespace is stripped: "\ttok-2
  // \r\n" loads as "tok-2".
  keyring_->entries[{"wexlamdev", "access_token"}] = "\ttok-2 \r\n";
  EXPECT_EQ(store_.Load(), "tok-2");
  // A blank keyring entry means not logged in, even though the file still holds tok-1; a blank
  // entry does not fall through to the file.
  for (const char* blank : {"", " \n\t "}) {
    keyring_->entries[{"wexlamdev", "access_token"}] = blank;
    auto t = store_.Load();
    ASSERT_FALSE(t.has_value()) << *t;
    EXPECT_TRUE(runtime::Is(t.error(), ErrNotLoggedIn));
  }
}

TEST_F(TokenTest, AFailedFallbackWriteKeepsThePreviousTokenFile) {
  keyring_->available = false;
  ASSERT_TRUE(store_.Save("old-token").has_value());
  {
    // A 4-byte file size limit makes writing the 22-byte new token fail, although the 9-byte old
    // token was already in place.
    wexlam::testing::ScopedFileSizeLimit full(4);  // as a full disk would
    EXPECT_FALSE(store_.Save("a-new-and-longer-token").has_value());
  }
  // The old file is neither truncated nor replaced, and keeps its 0600 mode.
  EXPECT_EQ(Slurp(TokenPath()), "old-token");
  EXPECT_EQ(ModeOf(TokenPath()), 0600);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(TokenPath()).parent_path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left
}

TEST_F(TokenTest, FallbackTightensAWiderExistingFile) {
  keyring_->available = false;
  // The existing file is longer than the new token and has mode 0644. After the save it must read
  // exactly "new", with no leftover tail, and its mode must be narrowed to 0600.
  Spit(TokenPath(), "an older and longer token", 0644);
  ASSERT_TRUE(store_.Save("new").has_value());
  EXPECT_EQ(ModeOf(TokenPath()), 0600);
  EXPECT_EQ(Slurp(TokenPath()), "new");
}

TEST_F(TokenTest, LoadFallsBackToFileOnAnyKeyringError) {
  Spit(TokenPath(), "from-file");
  // Keyring answers "not found": the file still counts.
  EXPECT_EQ(store_.Load(), "from-file");
  keyring_->available = false;
  EXPECT_EQ(store_.Load(), "from-file");
  // The keyring wins when it has an entry.
  keyring_->available = true;
  keyring_->entries[{"wexlamdev", "access_token"}] = "from-keyring";
  EXPECT_EQ(store_.Load(), "from-keyring");
}

TEST_F(TokenTest, NothingStoredIsNotLoggedInButOtherReadErrorsAreNot) {
  for (bool available : {true, false}) {
    keyring_->available = available;
    auto t = store_.Load();
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(runtime::Is(t.error(), ErrNotLoggedIn));
  }
  // A directory at the token path is a read error other than "not found", so it is reported with
  // its path and not as not logged in.
  std::filesystem::create_directories(TokenPath());  // unreadable as a file
  auto t = store_.Load();
  ASSERT_FALSE(t.has_value());
  EXPECT_FALSE(runtime::Is(t.error(), ErrNotLoggedIn));
  EXPECT_EQ(t.error().Message(), "read " + TokenPath() + ": is a directory");
}

TEST_F(TokenTest, SaveReportsAFailedFallbackWrite) {
  keyring_->available = false;
  // A directory at the path makes the fallback write fail; the message must contain the path and
  // the reason.
  std::filesystem::create_directories(TokenPath());
  auto st = store_.Save("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find(TokenPath() + ": is a directory"), std::string::npos) << st.error().Message();
}

TEST_F(TokenTest, DeleteFailsWhenTheKeyringRefusesAndKeepsTheEntry) {
  keyring_->entries[{"wexlamdev", "access_token"}] = "k";
  Spit(TokenPath(), "f");
  // When the keyring refuses to delete, Delete returns that error, yet the file is already gone
  // and the keyring entry remains, so Load still finds "k".
  keyring_->deleteFails = true;
  auto st = store_.Delete();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "deleting the token from the keyring: keyring is locked");
  EXPECT_EQ(ModeOf(TokenPath()), -1);
  EXPECT_EQ(store_.Load(), "k");
}

TEST_F(TokenTest, DeleteRemovesKeyringEntryAndFile) {
  struct Case {
    const char* name;
    bool available;
    bool inKeyring;
    bool inFile;
  };
  const Case cases[] = {
      {"keyring entry only", true, true, false},
      {"file only, keyring answers not found", true, false, true},
      {"both", true, true, true},
      {"file only, no keyring", false, false, true},
      {"nothing stored, no keyring", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries are seeded while the fake is available, availability is then set for Delete alone,
    // and it is restored so the checks after Delete see the fake's real contents.
    keyring_->available = true;
    keyring_->entries.clear();
    if (c.inKeyring) keyring_->entries[{"wexlamdev", "access_token"}] = "k";
    if (c.inFile) Spit(TokenPath(), "f");
    keyring_->available = c.available;
    // Delete succeeds when the keyring answers "not found", when it is unavailable, and when
    // nothing is stored anywhere.
    EXPECT_TRUE(store_.Delete().has_value());
    EXPECT_EQ(ModeOf(TokenPath()), -1);
    keyring_->available = true;
    EXPECT_TRUE(keyring_->entries.empty());
    auto t = store_.Load();
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(runtime::Is(t.error(), ErrNotLoggedIn));
  }
}

}  // namespace
}  // namespace wexlam::storage
