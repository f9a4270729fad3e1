/*
 * Tests the in-memory port forward registry and the helpers used when proxying to a forward.
 * Upsert trims and lowercases its input, fills in a default host, protocol and label, and keys
 * each record by an ID built from protocol, host and port, so the same target always maps to one
 * record. List returns the records sorted, and Delete and Lookup trim the ID they are given. The
 * routing tests cover splitting "/ports/<id>/..." paths, bracketing IPv6 target hosts, and
 * rewriting Location headers that point at the forwarded origin into the proxy prefix.
 */
#include "services/portforward/manager.h"

#include <gtest/gtest.h>

#include "services/portforward/routing.h"

namespace wexlam::portforward {
namespace {

const runtime::Context kCtx = runtime::Background();

memoryPortForwardManager NewManager() { return memoryPortForwardManager(std::make_shared<const runtime::Logger>()); }

TEST(PortForwardManagerTest, UpsertNormalisesAndFillsDefaults) {
  auto m = NewManager();
  // An empty label becomes "Port <port>", "HTTPS " becomes "https", and the host is trimmed.
  auto rec = m.Upsert(kCtx, {.Label = "", .LocalHost = "  localhost  ", .LocalPort = 8443, .Protocol = "HTTPS "});
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Protocol, "https");
  EXPECT_EQ(rec->LocalHost, "localhost");
  EXPECT_EQ(rec->Label, "Port 8443");
  EXPECT_EQ(rec->ID, buildPortForwardID("https", "localhost", 8443));
  // Lookup trims the ID before searching.
  EXPECT_EQ(m.Lookup(" " + rec->ID + " "), rec.value());

  auto defaults = m.Upsert(kCtx, {.Label = " web ", .LocalHost = " ", .LocalPort = 3000, .Protocol = ""});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->LocalHost, "127.0.0.1");
  EXPECT_EQ(defaults->Protocol, "http");
  EXPECT_EQ(defaults->Label, "web");
}

TEST(PortForwardManagerTest, IdIsTheStartOfTheSha1OfProtocolHostAndPort) {
  // sha1("http:127.0.0.1:3000") = 8934f94b37a235cf54093db4...
  EXPECT_EQ(buildPortForwardID("http", "127.0.0.1", 3000), "8934f94b37a235cf");
  // The protocol is part of the ID, so http and https forwards to the same host and port get
  // different IDs.
  EXPECT_NE(buildPortForwardID("http", "127.0.0.1", 3000), buildPortForwardID("https", "127.0.0.1", 3000));
}

TEST(PortForwardManagerTest, UpsertRejectsInvalidParamsInOrderAndKeepsTheRegistry) {
  struct Case {
    UpsertPortForwardParams params;
    std::string want;
  };
  const Case cases[] = {
      {{.LocalPort = 0, .Protocol = "ftp"}, "local_port must be between 1 and 65535"},
      {{.LocalPort = 65536}, "local_port must be between 1 and 65535"},
      {{.LocalPort = 4294967296ull}, "local_port must be between 1 and 65535"},
      {{.LocalHost = "a b", .LocalPort = 80, .Protocol = "ws"}, "protocol must be http or https"},
      {{.LocalHost = "a b", .LocalPort = 80}, "local_host must be a hostname or IP address"},
      {{.LocalHost = "host/path", .LocalPort = 80}, "local_host must be a hostname or IP address"},
      {{.LocalHost = "dom\\user", .LocalPort = 80}, "local_host must be a hostname or IP address"},
  };
  auto m = NewManager();
  for (const auto& c : cases) {
    auto rec = m.Upsert(kCtx, c.params);
    ASSERT_FALSE(rec) << c.want;
    EXPECT_EQ(rec.error().Message(), c.want);
  }
  // None of the failed calls left a record behind.
  EXPECT_TRUE(m.List(kCtx)->empty());
}

TEST(PortForwardManagerTest, SameTargetReplacesLabelAndListIsSorted) {
  auto m = NewManager();
  auto first = m.Upsert(kCtx, {.Label = "old", .LocalPort = 8080});
  // This spells out the defaults, so it names the same target as the call before it and replaces
  // the label "old" with "b".
  auto again = m.Upsert(kCtx, {.Label = "b", .LocalHost = "127.0.0.1", .LocalPort = 8080, .Protocol = "http"});
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->ID, again->ID);
  ASSERT_TRUE(m.Upsert(kCtx, {.LocalPort = 3000}));
  ASSERT_TRUE(m.Upsert(kCtx, {.Label = "a", .LocalHost = "other", .LocalPort = 8080}));
  ASSERT_TRUE(m.Upsert(kCtx, {.Label = "0", .LocalHost = "other", .LocalPort = 8080, .Protocol = "https"}));

  auto list = m.List(kCtx);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& r : *list) got.push_back(std::to_string(r.LocalPort) + " " + r.Protocol + " " + r.Label);
  EXPECT_EQ(got, (std::vector<std::string>{"3000 http Port 3000", "8080 http a", "8080 http b", "8080 https 0"}));
}

TEST(PortForwardManagerTest, DeleteTrimsAndReportsUnknownIds) {
  auto m = NewManager();
  auto rec = m.Upsert(kCtx, {.LocalPort = 5173});
  ASSERT_TRUE(rec);
  // A tab and spaces around the ID are trimmed before deleting.
  EXPECT_TRUE(m.Delete(kCtx, "  " + rec->ID + "\t"));
  EXPECT_FALSE(m.Lookup(rec->ID));
  auto again = m.Delete(kCtx, rec->ID);
  ASSERT_FALSE(again);
  // A second delete of the same ID reports it as not found, with the ID quoted.
  EXPECT_EQ(again.error().Message(), "port forward \"" + rec->ID + "\" not found");
  auto blank = m.Delete(kCtx, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "id cannot be empty");
  EXPECT_FALSE(m.Lookup(""));
}

TEST(PortForwardRoutingTest, SplitRequestPath) {
  struct Case {
    std::string path;
    std::optional<std::string> id;
    std::optional<std::string> forwarded;
  };
  // A path needs the "/ports/" prefix and a non-blank ID; a bare ID yields no forwarded path, and
  // whatever follows the ID is kept as is, leading slash and double slashes included.
  const Case cases[] = {
      {"/ports/", std::nullopt, std::nullopt},
      {"/ports", std::nullopt, std::nullopt},
      {"/other/abc/", std::nullopt, std::nullopt},
      {"/ports//x", std::nullopt, std::nullopt},
      {"/ports/ /x", std::nullopt, std::nullopt},
      {"/ports/abc", "abc", std::nullopt},
      {"/ports/abc/", "abc", "/"},
      {"/ports/abc/app/x", "abc", "/app/x"},
      {"/ports/abc//double", "abc", "//double"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = splitPortForwardRequestPath(c.path);
    ASSERT_EQ(got.has_value(), c.id.has_value());
    if (!got) continue;
    EXPECT_EQ(got->id, *c.id);
    EXPECT_EQ(got->forwardedPath, c.forwarded);
  }
}

TEST(PortForwardRoutingTest, TargetHostBracketsIPv6) {
  // An IPv6 literal is bracketed so its colons are not read as the port separator.
  EXPECT_EQ(portForwardTargetHost({.LocalHost = "::1", .LocalPort = 5173}), "[::1]:5173");
  EXPECT_EQ(portForwardTargetHost({.LocalHost = "localhost", .LocalPort = 80}), "localhost:80");
}

TEST(PortForwardRoutingTest, LocationRewriting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string p = "/ports/abc";
  // Root-relative paths get the prefix, and absolute URLs are rewritten only when scheme (compared
  // case-insensitively) and host:port match the target; other schemes, ports, hosts and relative
  // references pass through unchanged, and a URL with no path becomes the bare prefix.
  const Case cases[] = {
      {"/login", p + "/login"},
      {"/", p + "/"},
      {"http://127.0.0.1:3000/a/b?x=1#f", p + "/a/b?x=1#f"},
      {"HTTP://127.0.0.1:3000/up", p + "/up"},
      {"http://127.0.0.1:3000", p},
      {"https://127.0.0.1:3000/a", "https://127.0.0.1:3000/a"},  // another scheme
      {"http://127.0.0.1/a", "http://127.0.0.1/a"},              // another port
      {"http://example.com/a", "http://example.com/a"},
      {"next/page", "next/page"},
      {"?q=1", "?q=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritePortForwardLocation(c.in, p, "http", "127.0.0.1:3000"), c.want) << c.in;
  }
  EXPECT_EQ(rewritePortForwardLocation("http://[::1]:5173/x", "/pre", "http", "[::1]:5173"), "/pre/x");
}

}  // namespace
}  // namespace wexlam::portforward
