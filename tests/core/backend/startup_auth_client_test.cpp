// The backend client against an in-test HTTP server (exact requests and
// answers) and against the development server over TLS.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string>

#include "core/backend/startup_auth_client.h"
#include "internal/ioutils/tls_errors.h"
#include "tests/support/devserver.h"
#include "tests/core/backend/test_http_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::core::backend {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::SeenRequest;
using testing::TestHttpServer;

// Test helper that parses url and builds a client; ca and insecure are passed through to the
// client's TLS setup.
StartupAuthClient clientFor(const std::string& url, const std::string& ca = "", bool insecure = false) {
  auto parsed = boost::urls::parse_uri(url);
  auto c = NewStartupAuthClient(*parsed, ca, insecure);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

runtime::Context background() { return runtime::Background(); }

// Whitespace-only tokens are rejected before any connection is made, as the empty request log
// shows.
TEST(StartupAuthClientTest, BlankTokensFailWithoutRequest) {
  TestHttpServer server([](const SeenRequest&) { return CannedResponse{}; });
  auto client = clientFor(server.URL());
  auto me = client.GetMe(background(), "   ");
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Message(), "identity retrieval requires a bearer token");
  auto v = client.VerifyToken(background(), " \t");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("requires a bearer token"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(StartupAuthClientTest, HeaderValuesWithLineBreaksAreNeverSent) {
  TestHttpServer server([](const SeenRequest&) { return CannedResponse{200, "OK", R"({"valid": true})"}; });
  auto client = clientFor(server.URL());
  // A CR or LF in a header value is refused before sending. The message names the header but not
  // its value, so the token never shows up in errors.
  for (const std::string token : {"tok\nX-Injected: yes", "tok\r\nX-Injected: yes"}) {
    auto v = client.VerifyToken(background(), token);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Message().find("invalid value for header \"Authorization\""), std::string::npos)
        << v.error().Message();
    EXPECT_EQ(v.error().Message().find("Injected"), std::string::npos);  // the value is not shown
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(StartupAuthClientTest, GetMeReplacesBasePathSendsTokenAndDecodes) {
  TestHttpServer server([](const SeenRequest&) {
    return CannedResponse{200, "OK",
                          R"({"id": 42, "email": "a@b.c", "name": null, "role": 1,
                              "created_at": "2024-01-01T00:00:00Z", "extra": [1]})"};
  });
  // The base URL's /api/v2/ path is dropped, and the request goes to /auth/me at the server root.
  auto client = clientFor(server.URL() + "/api/v2/");
  client.SetMetadata({"v0.0.4", "linux", "", "HARNESS_CLAUDE_CODE", "2.1"});
  // The token is trimmed before use: "  tok  " is sent as "Bearer tok".
  auto me = client.GetMe(background(), "  tok  ");
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->ID, 42);
  EXPECT_EQ(me->Email, "a@b.c");
  // A null name gives an empty optional, a missing updated_at gives an empty string, and unknown
  // keys such as extra are ignored.
  EXPECT_FALSE(me->Name.has_value());
  EXPECT_EQ(me->Role, 1);
  EXPECT_EQ(me->CreatedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(me->UpdatedAt, "");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/auth/me");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(reqs[0].headers["x-agent-version"], "v0.0.4");
  // x-platform is three parts joined by '-'; with only the platform non-empty here, the result is
  // "linux--".
  EXPECT_EQ(reqs[0].headers["x-platform"], "linux--");
  EXPECT_EQ(reqs[0].headers["x-agent-harness"], "HARNESS_CLAUDE_CODE");
  EXPECT_EQ(reqs[0].headers["x-agent-harness-version"], "2.1");
  // A GET without a body sends no content type.
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
}

TEST(StartupAuthClientTest, VerifyTokenReadsUser) {
  TestHttpServer server([](const SeenRequest&) {
    return CannedResponse{200, "OK", R"({"valid": true, "user": {"id": 7, "email": "x@y.z", "role": 3}})"};
  });
  auto client = clientFor(server.URL());
  auto v = client.VerifyToken(background(), "tok");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->User.ID, 7);
  EXPECT_EQ(v->User.Email, "x@y.z");
  EXPECT_EQ(server.Requests().at(0).target, "/auth/verify");
  // No metadata set: none of its headers is sent.
  EXPECT_EQ(server.Requests().at(0).headers.count("x-platform"), 0u);
}

TEST(StartupAuthClientTest, FailureAnswers) {
  // The body is 6 + 5000 + 7 = 5013 bytes, longer than the 4096 bytes an error message keeps.
  const std::string html = "<html>" + std::string(5000, 'x') + "</html>";
  struct Case {
    std::string name;
    CannedResponse response;
    // Messages are trimmed and details go in parentheses. A blank message falls back to the raw
    // body, and a body is cut to its first 4096 bytes. An empty error body gives only the status.
    // Decoding errors name the struct field and the expected type.
    std::string want;
  } cases[] = {
      {"json message", {401, "Unauthorized", R"({"message": " invalid token "})"},
       "GET /auth/me returned 401: invalid token"},
      {"message and details", {401, "Unauthorized", R"({"message": "invalid token", "details": "expired"})"},
       "GET /auth/me returned 401: invalid token (expired)"},
      {"blank message falls back to the text", {403, "Forbidden", R"({"message": "  "})"},
       R"(GET /auth/me returned 403: {"message": "  "})"},
      {"html page, first 4096 bytes", {502, "Bad Gateway", html},
       "GET /auth/me returned 502: " + html.substr(0, 4096)},
      {"empty body", {500, "Internal Server Error", ""}, "GET /auth/me returned 500"},
      {"empty success body", {200, "OK", ""}, "failed to decode response for GET /auth/me: EOF"},
      {"wrong member type", {200, "OK", R"({"id": "seven"})"},
       "failed to decode response for GET /auth/me: json: cannot unmarshal string into field startupUser.id "
       "of type int64"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server, so request logs and responses do not carry over between
    // cases.
    TestHttpServer server([&](const SeenRequest&) { return c.response; });
    auto me = clientFor(server.URL()).GetMe(background(), "tok");
    ASSERT_FALSE(me) << c.name;
    EXPECT_EQ(me.error().Message(), c.want) << c.name;
  }
}

TEST(StartupAuthClientTest, GatewayMessagesQueryAndNoToken) {
  TestHttpServer server([](const SeenRequest&) {
    return CannedResponse{200, "OK",
                          R"({"agent_messages": [{"text": "hi", "severity": "warning", "dismissible": true},
                                                  {"text": "b"}]})"};
  });
  auto client = clientFor(server.URL());
  auto none = client.GetGatewayMessages(background());
  ASSERT_TRUE(none) << none.error().Message();
  ASSERT_EQ(none->size(), 2u);
  EXPECT_EQ((*none)[0].Text, "hi");
  EXPECT_EQ((*none)[0].Severity, "warning");
  EXPECT_TRUE((*none)[0].Dismissible);
  EXPECT_EQ((*none)[1].Severity, "");

  // The designated initializer leaves the other fields empty. The query still carries
  // "platform_version=", but the empty agent version and harness fields are left out.
  client.SetMetadata({.platform = "linux"});
  ASSERT_TRUE(client.GetGatewayMessages(background()));
  client.SetMetadata({"v1.0.0 rc", "linux", "6.1", "HARNESS_GEMINI_CLI", "a&b=c"});
  ASSERT_TRUE(client.GetGatewayMessages(background()));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/gateway/messages");
  EXPECT_EQ(reqs[1].target, "/gateway/messages?platform=linux&platform_version=");
  // Keys come in alphabetical order; a space is encoded as +, and & and = as %26 and %3D.
  EXPECT_EQ(reqs[2].target,
            "/gateway/messages?agent_version=v1.0.0+rc&harness=HARNESS_GEMINI_CLI&harness_version=a%26b%3Dc"
            "&platform=linux&platform_version=6.1");
  // The messages endpoint never sends a bearer token.
  for (const auto& r : reqs) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

TEST(StartupAuthClientTest, RefusedConnectionGivesOnlyTheSystemError) {
  const int port = testing::FreePort();
  // Nothing listens on the port, so connect is refused; the message is the bare system error, with
  // no request context added.
  auto me = clientFor("http://127.0.0.1:" + std::to_string(port)).GetMe(background(), "tok");
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Message(), "connection refused");
}

TEST(StartupAuthClientTest, ContextDeadlineEndsASilentServer) {
  // A server that accepts and never answers.
  TestHttpServer server([](const SeenRequest&) {
    // The handler sleeps for 3 s, ten times the 300 ms deadline, so only the context can end the
    // call.
    std::this_thread::sleep_for(3s);
    return CannedResponse{};
  });
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 300ms);
  auto me = clientFor(server.URL()).GetMe(ctx, "tok");
  ASSERT_FALSE(me);
  // The error must wrap ErrDeadlineExceeded for runtime::Is to match it.
  EXPECT_TRUE(runtime::Is(me.error(), runtime::ErrDeadlineExceeded)) << me.error().Message();
}

class StartupAuthClientTlsTest : public ::testing::Test {
 protected:
  // Each test gets new certificates, a dev user whose token is written under tmp/users, and a TLS
  // devserver that reads that users.json.
  void SetUp() override {
    certs = testing::TestCerts::Generate(tmp.path());
    token = testing::InitDevUser(tmp.path() + "/users");
    ASSERT_FALSE(token.empty());
    server = testing::DevServer::Start({
                                        .usersFile = tmp.path() + "/users/users.json",
                                        .tlsCert = certs.serverCert,
                                        .tlsKey = certs.serverKey,
                                        .logDir = tmp.path()});
    ASSERT_TRUE(server);
  }
  testing::TempDir tmp;
  testing::TestCerts certs;
  std::string token;
  std::unique_ptr<testing::DevServer> server;
};

TEST_F(StartupAuthClientTlsTest, UnknownAuthorityAdviceAndTheWaysAround) {
  // Without the test CA the server's certificate is not trusted. The call fails with a
  // CertificateError whose message carries SECURITY advice and OPTIONS after the request context.
  auto refused = clientFor(server->URL()).VerifyToken(background(), token);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().Message();
  EXPECT_EQ(text.rfind("request failed for GET /auth/verify: ", 0), 0u) << text;
  EXPECT_NE(text.find("\n\nSECURITY: A TLS certificate error was detected."), std::string::npos) << text;
  EXPECT_NE(text.find("OPTIONS:"), std::string::npos);
  EXPECT_NE(runtime::As<ioutils::CertificateError>(refused.error()), nullptr);

  auto withCA = clientFor(server->URL(), certs.caCert).VerifyToken(background(), token);
  ASSERT_TRUE(withCA) << withCA.error().Message();
  EXPECT_EQ(withCA->User.Email, "dev@localhost");

  // With insecure set, verification is skipped, so the same server is accepted without the CA.
  auto insecure = clientFor(server->URL(), "", true).VerifyToken(background(), token);
  ASSERT_TRUE(insecure) << insecure.error().Message();

  // The bad token reaches the server over verified TLS and is answered with 401.
  auto wrong = clientFor(server->URL(), certs.caCert).VerifyToken(background(), "wxd_not-a-token");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message().rfind("GET /auth/verify returned 401: invalid token", 0), 0u)
      << wrong.error().Message();
}

TEST(StartupAuthClientConstructionTest, UnreadableCAFileIsTheTLSConfigError) {
  // The CA file is read when the client is built, so a missing file fails construction before any
  // request is made.
  auto c = NewStartupAuthClient(*boost::urls::parse_uri("https://127.0.0.1:1"), "/no/such/ca.pem", false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("failed to read CA cert from \"/no/such/ca.pem\": ", 0), 0u)
      << c.error().Message();
}

}  // namespace
}  // namespace wexlam::core::backend
