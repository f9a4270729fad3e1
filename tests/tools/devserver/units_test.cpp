// Parsing of the server's inputs: users file, messages file, listen address,
// channel names and the Authorization header.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/runtime/quote.h"

#include "tools/devserver/auth.h"
#include "tools/devserver/digest.h"
#include "tools/devserver/download_routes.h"
#include "tools/devserver/gateway_routes.h"
#include "tools/devserver/listen_address.h"
#include "tools/devserver/users.h"

namespace wexlam::devserver {
namespace {

// Hex text of the SHA-256 of a token, the form the users file keeps under token_sha256.
std::string Digest(std::string_view token) { return HexEncode(Sha256Of(token)); }

// Pastes the given entries verbatim inside the users list, so the caller supplies the commas
// between them.
std::string UsersJson(std::string_view usersList) { return std::string(R"({"users":[)") + std::string(usersList) + "]}"; }

TEST(UserStore, AuthenticatesEachUserByTokenAndRefusesOthers) {
  // The second entry tries the lenient paths: a padded email (trimmed to b@x), a null name, no
  // role (read as 0), no timestamps, and an upper-case digest that still authenticates.
  auto store = UserStore::Parse(UsersJson(
      R"({"id":7,"email":"a@x","name":"Ann","role":1,"token_sha256":")" + Digest("tok-a") +
      R"(","created_at":"2024-01-02T03:04:05Z"},)"
      R"({"id":8,"email":" b@x ","name":null,"token_sha256":")" + runtime::ToUpper(Digest("tok-b")) + R"("})"));
  ASSERT_TRUE(store) << store.error().Message();
  auto a = store->Authenticate("tok-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 7);
  EXPECT_EQ(a->email, "a@x");
  EXPECT_EQ(a->name, "Ann");
  EXPECT_EQ(a->role, 1);
  EXPECT_EQ(a->createdAt, "2024-01-02T03:04:05Z");
  EXPECT_EQ(a->updatedAt, kDefaultUserTimestamp);
  auto b = store->Authenticate("tok-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, 8);
  EXPECT_EQ(b->email, "b@x");
  EXPECT_FALSE(b->name);
  EXPECT_EQ(b->role, 0);
  // Only the exact token matches: empty, a prefix, a trailing space, other letter case and an
  // unknown token are refused, although the stored digest's hex case does not matter.
  for (std::string_view bad : {"", "tok-", "tok-a ", "TOK-A", "tok-c"}) EXPECT_FALSE(store->Authenticate(bad)) << bad;
}

TEST(UserStore, RejectsMalformedFiles) {
  const std::string d = Digest("t");
  const std::string d2 = Digest("u");
  // Each case pairs a malformed file with a fragment its error must contain, showing that errors
  // name the failing path such as users[0].id.
  struct Case {
    std::string json;
    std::string wantInError;
  } cases[] = {
      {"not json", "invalid JSON"},
      {R"({"people":[]})", "\"users\" list"},
      {UsersJson(R"(42)"), "users[0]: not an object"},
      {UsersJson(R"({"email":"a@x","token_sha256":")" + d + R"("})"), "users[0].id"},
      {UsersJson(R"({"id":0,"email":"a@x","token_sha256":")" + d + R"("})"), "users[0].id"},
      {UsersJson(R"({"id":1,"email":"  ","token_sha256":")" + d + R"("})"), "users[0].email: missing"},
      {UsersJson(R"({"id":1,"email":"a@x","token_sha256":"abc"})"), "users[0].token_sha256"},
      {UsersJson(R"({"id":1,"email":"a@x","token":"plain"})"), "users[0].token_sha256"},
      {UsersJson(R"({"id":1,"email":"a@x","role":"admin","token_sha256":")" + d + R"("})"), "users[0].role"},
      {UsersJson(R"({"id":1,"email":"a@x","token_sha256":")" + d + R"("},{"id":1,"email":"b@x","token_sha256":")" +
                 d2 + R"("})"),
       "users[1].id: 1 is used twice"},
      {UsersJson(R"({"id":1,"email":"a@x","token_sha256":")" + d + R"("},{"id":2,"email":"b@x","token_sha256":")" +
                 d + R"("})"),
       "the same token as user 1"},
  };
  // Refused here: no id or an id of 0, a blank email, a short digest, a plaintext token field, a
  // non-numeric role, a repeated id, and two users sharing one digest.
  for (const auto& c : cases) {
    auto store = UserStore::Parse(c.json);
    ASSERT_FALSE(store) << c.json;
    EXPECT_NE(store.error().Message().find(c.wantInError), std::string::npos)
        << c.json << " -> " << store.error().Message();
  }
}

TEST(UserStore, LoadNamesTheFile) {
  auto store = UserStore::Load("/nonexistent/users.json");
  ASSERT_FALSE(store);
  // The open failure is wrapped with the path and the lower-case system error text.
  EXPECT_EQ(store.error().Message(), "reading users file: open /nonexistent/users.json: no such file or directory");
}

TEST(GatewayMessages, ParsesDefaultsAndRejectsBadEntries) {
  // The second message omits severity and dismissible, which default to info and false.
  auto ok = ParseGatewayMessages(
      R"({"agent_messages":[{"text":"hi","severity":"warning","dismissible":true},{"text":"plain"}]})");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].severity, "warning");
  EXPECT_TRUE((*ok)[0].dismissible);
  EXPECT_EQ((*ok)[1].severity, "info");
  EXPECT_FALSE((*ok)[1].dismissible);

  // Refused: a top-level array, a non-list agent_messages, an entry without text, blank text, a
  // non-boolean dismissible and a non-string severity.
  for (std::string_view bad : {R"([])", R"({"agent_messages":{}})", R"({"agent_messages":[{"severity":"x"}]})",
                               R"({"agent_messages":[{"text":" "}]})",
                               R"({"agent_messages":[{"text":"a","dismissible":"yes"}]})",
                               R"({"agent_messages":[{"text":"a","severity":3}]})"}) {
    EXPECT_FALSE(ParseGatewayMessages(bad)) << bad;
  }
}

TEST(ListenAddress, Parses) {
  struct Case {
    std::string_view text;
    std::string host;
    int port;
  } good[] = {{"127.0.0.1:17090", "127.0.0.1", 17090}, {"[::1]:80", "::1", 80}, {":8080", "0.0.0.0", 8080},
              {"localhost:0", "localhost", 0}};
  for (const auto& c : good) {
    auto a = ParseListenAddress(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  // A missing or empty port, one above 65535, a signed port, an unbracketed IPv6 host and trailing
  // non-digits all fail with the same host:port hint.
  for (std::string_view bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "::1:80",
                               "host:80x"}) {
    auto a = ParseListenAddress(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_NE(a.error().Message().find("want host:port"), std::string::npos);
  }
}

TEST(ChannelName, OnlyPlainNames) {
  for (std::string_view good : {"latest", "rc", "beta-2", "v1.2_x", "A"}) EXPECT_TRUE(ValidChannelName(good)) << good;
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", ".hidden", "-x", "a/b", "a%2Fb", "%2e%2e", "a b", "a\\b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ValidChannelName(bad)) << bad;
  }
  EXPECT_FALSE(ValidChannelName(std::string(65, 'a')));
}

TEST(BearerToken, ReadsOnlyTheBearerScheme) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},  {"BEARER\tabc  ", "abc"}, {"  Bearer   abc", "abc"},
      {std::nullopt, std::nullopt}, {"Bearer", std::nullopt}, {"Bearer   ", std::nullopt},
      {"Basic YWJj", std::nullopt}, {"Bearerabc", std::nullopt}, {"abc", std::nullopt},
  };
  // The scheme matches in any letter case, spaces or tabs may surround and separate it, and a
  // token must follow a separator.
  for (const auto& c : cases) {
    Request req;
    if (c.header) req.headers.emplace_back("authorization", *c.header);
    auto got = BearerToken(req);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want)
        << (c.header ? *c.header : "<none>");
  }
}

TEST(Digest, FileDigestFollowsChangesAndHexRoundTrips) {
  char tmpl[] = "/tmp/devserver-digest-XXXXXX";
  // mkstemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created file.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  FileDigestCache cache;
  auto d1 = cache.Get(tmpl);
  ASSERT_TRUE(d1);
  // SHA-256 of "abc".
  EXPECT_EQ(HexEncode(*d1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(::write(fd, "d", 1), 1);
  ::close(fd);
  // This Get follows an append, and its digest of abcd shows the cache notices the change instead
  // of reusing the first result.
  auto d2 = cache.Get(tmpl);
  ASSERT_TRUE(d2);
  EXPECT_EQ(*d2, Sha256Of("abcd"));
  ::unlink(tmpl);
  // Once the file is gone, Get fails rather than returning the last digest.
  EXPECT_FALSE(cache.Get(tmpl));

  Sha256 back{};
  EXPECT_TRUE(HexDecode(HexEncode(*d2), back));
  EXPECT_EQ(back, *d2);
  // A non-hex pair and a string one digit short are both refused.
  EXPECT_FALSE(HexDecode("zz" + HexEncode(*d2).substr(2), back));
  EXPECT_FALSE(HexDecode(HexEncode(*d2).substr(1), back));
}

}  // namespace
}  // namespace wexlam::devserver
