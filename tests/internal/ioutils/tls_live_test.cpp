// Real TLS connections against a loopback server whose certificate is signed
// by a CA that the system does not know.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "internal/ioutils/curl_errors.h"
#include "internal/ioutils/tls_asio.h"
#include "internal/ioutils/tls_config.h"
#include "internal/ioutils/tls_errors.h"
#include "tls_test_server.h"

namespace wexlam::ioutils {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using runtime::Error;
using runtime::Result;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shares one loopback TLS server across the suite; its certificate is signed by the TestPki CA, so
// the system roots alone do not trust it.
class LiveTlsTest : public ::testing::Test {
 protected:
  // curl_global_init runs once before any curl handle exists, and the server is made once here so
  // every test uses the same port.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto& pki = testing::TestPki::Get();
    server_ = new testing::TlsTestServer(pki.serverCert, pki.serverKey);
  }
  static void TearDownTestSuite() {
    // Deleting the server stops its serving thread before the suite ends.
    delete server_;
    server_ = nullptr;
  }

  static int Port() { return server_->Port(); }

  static TlsConfig Config(bool withCa, bool insecure) {
    // withCa adds the generated CA file; an empty path keeps only the system roots.
    auto cfg = NewTLSConfig(withCa ? testing::TestPki::Get().caCert : "", insecure);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }

  // A GET with libcurl as the agent's HTTP clients do it; `host` is resolved
  // to 127.0.0.1 whatever its name, and the port is `port`.
  static Result<std::string> CurlGet(const TlsConfig& cfg, const std::string& host, int port) {
    const std::string url = "https://" + host + ":" + std::to_string(port) + "/";
    CURL* curl = curl_easy_init();
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* resolve = curl_slist_append(
        nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // A wildcard NOPROXY keeps proxy environment settings from rerouting the loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A 20 second cap makes a stuck handshake fail the test instead of hanging it.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
          static_cast<std::string*>(ud)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    Result<std::string> result = body;
    // Configuration errors return before any traffic; a transfer failure is classified from the
    // curl code, verify result and errbuf gathered by CollectCurlFailure, then wrapped as an
    // HttpClientError, the shape HandleTLSError unwraps.
    if (auto st = cfg.ApplyTo(curl); !st) {
      result = runtime::Fail(st.error());
    } else if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
      Error cause = ClassifyCurlError(CollectCurlFailure(curl, rc, errbuf));
      result = runtime::Fail(NewHttpClientError("Get", url, cause));
    } else {
      result = body;
    }
    // Cleanup runs on every path because the branches above only assign result.
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return result;
  }

  // A TLS handshake with Asio as the WebSocket client does it, followed by a
  // request so the server completes its side.
  static Result<std::string> AsioGet(const TlsConfig& cfg, const std::string& host) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Context-wide settings go in before the stream is built from ctx; PrepareStream later sets
    // the stream up for host after the TCP connect.
    if (auto st = ConfigureContext(cfg, ctx); !st) return runtime::Fail(st.error());
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    boost::system::error_code ec;
    stream.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(Port())), ec);
    // A TCP failure is classified with X509_V_OK since no verification took place.
    if (ec) return runtime::Fail(ClassifyAsioSslError(ec, X509_V_OK));
    if (auto st = PrepareStream(cfg, stream, host); !st) return runtime::Fail(st.error());
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      // The verify result from the OpenSSL handle lets certificate failures be told apart from
      // other handshake errors.
      return runtime::Fail(
          ClassifyAsioSslError(ec, SSL_get_verify_result(stream.native_handle())));
    }
    asio::write(stream, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    std::string response;
    // The server answers with Connection: close, so the read runs until the server closes and its
    // end-of-stream error in ec is not checked.
    asio::read(stream, asio::dynamic_buffer(response), ec);
    // Everything after the blank line is the body, "ok" for a successful exchange.
    return response.substr(response.find("\r\n\r\n") + 4);
  }

  // Null both on success and on failures whose chain has no CertificateError.
  static const CertificateError* CertError(const Result<std::string>& r) {
    return r.has_value() ? nullptr : runtime::As<CertificateError>(r.error());
  }

  static testing::TlsTestServer* server_;
};

testing::TlsTestServer* LiveTlsTest::server_ = nullptr;

TEST_F(LiveTlsTest, CurlUnknownAuthorityGetsTheAdvice) {
  auto r = CurlGet(Config(false, false), "localhost", Port());
  ASSERT_FALSE(r.has_value());
  const CertificateError* cert = CertError(r);
  ASSERT_NE(cert, nullptr) << r.error().Message();
  EXPECT_EQ(cert->Kind(), CertificateProblem::kUnknownAuthority);
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"https://localhost:"));

  // HandleTLSError keeps the original message, appends the advice after a blank line, and ends
  // with the help link constant.
  Error advised = HandleTLSError(r.error());
  EXPECT_THAT(advised.Message(), StartsWith(r.error().Message() + "\n\nSECURITY: "));
  EXPECT_THAT(advised.Message(), HasSubstr("OPTIONS:"));
  EXPECT_THAT(advised.Message(), EndsWith(std::string(kTLSHelpURL)));
}

TEST_F(LiveTlsTest, CurlTrustsTheExtraCaAndChecksTheHostName) {
  const TlsConfig withCa = Config(true, false);
  auto ok = CurlGet(withCa, "localhost", Port());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, "ok");

  // wronghost.test reaches the same server through RESOLVE but fails the name check, which must be
  // classified as kHostnameMismatch rather than kUnknownAuthority.
  auto wrongHost = CurlGet(withCa, "wronghost.test", Port());
  const CertificateError* cert = CertError(wrongHost);
  ASSERT_NE(cert, nullptr) << (wrongHost ? *wrongHost : wrongHost.error().Message());
  EXPECT_EQ(cert->Kind(), CertificateProblem::kHostnameMismatch) << wrongHost.error().Message();
  EXPECT_THAT(HandleTLSError(wrongHost.error()).Message(), HasSubstr("OPTIONS:"));
}

TEST_F(LiveTlsTest, AsioContextKeepsTheSystemRootsBesideTheExtraCa) {
  // Builds a fresh context per configuration and counts the objects in its certificate store.
  auto storedRoots = [](const TlsConfig& cfg) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    EXPECT_TRUE(ConfigureContext(cfg, ctx).has_value());
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle())));
  };
  // Whatever the system bundle holds stays; the CA file adds its one root.
  EXPECT_EQ(storedRoots(Config(true, false)), storedRoots(Config(false, false)) + 1);
}

TEST_F(LiveTlsTest, CurlInsecureSkipsAllChecks) {
  // Insecure skips both the chain and the host name checks, so the untrusted CA and a wrong name
  // both succeed.
  for (const char* host : {"localhost", "wronghost.test"}) {
    auto r = CurlGet(Config(false, true), host, Port());
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().Message();
    EXPECT_EQ(*r, "ok");
  }
}

TEST_F(LiveTlsTest, CurlRefusedConnectionIsOnlyTheOsError) {
  // Nothing listens on the unused port, so the connect is refused; HandleTLSError then strips the
  // URL wrapper down to the errno error.
  auto r = CurlGet(Config(false, false), "localhost", testing::UnusedPort());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), StartsWith("Get \"https://localhost:"));
  Error handled = HandleTLSError(r.error());
  EXPECT_EQ(handled.Message(), "connection refused");
  EXPECT_TRUE(runtime::IsErrno(handled, ECONNREFUSED));
}

TEST_F(LiveTlsTest, AsioHandshakeClassification) {
  struct Case {
    bool withCa;
    bool insecure;
    std::string host;
    std::optional<CertificateProblem> problem;  // nullopt: succeeds
  };
  const Case cases[] = {
      {false, false, "localhost", CertificateProblem::kUnknownAuthority},
      {true, false, "localhost", std::nullopt},
      {true, false, "127.0.0.1", std::nullopt},
      {true, false, "[::1]", CertificateProblem::kHostnameMismatch},
      {true, false, "wronghost.test", CertificateProblem::kHostnameMismatch},
      {false, true, "wronghost.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.withCa ? " with CA" : "") + (c.insecure ? " insecure" : ""));
    auto r = AsioGet(Config(c.withCa, c.insecure), c.host);
    if (!c.problem) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, "ok");
      continue;
    }
    const CertificateError* cert = CertError(r);
    ASSERT_NE(cert, nullptr) << (r ? *r : r.error().Message());
    EXPECT_EQ(cert->Kind(), *c.problem);
    EXPECT_THAT(HandleTLSError(r.error()).Message(), HasSubstr("OPTIONS:"));
  }
}

// A plain TCP connect error given to ClassifyAsioSslError maps to the same errno error as the curl
// path.
TEST_F(LiveTlsTest, AsioRefusedConnectionIsTheOsError) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(testing::UnusedPort())),
               ec);
  ASSERT_TRUE(ec);
  Error err = ClassifyAsioSslError(ec, X509_V_OK);
  EXPECT_EQ(err.Message(), "connection refused");
  EXPECT_TRUE(runtime::IsErrno(err, ECONNREFUSED));
}

}  // namespace
}  // namespace wexlam::ioutils
