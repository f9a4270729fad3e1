// The wexlam-devserver executable end to end: init-dev, the account,
// gateway and download endpoints over HTTP and HTTPS, and start-up failures.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "http_client.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::devserver::testing {
namespace {

namespace json = boost::json;
using wexlam::testing::ChildProcess;
using wexlam::testing::Spawn;
using wexlam::testing::TempDir;

// The executable under test is looked up under the build's binary directory.
std::string ServerBinary() { return wexlam::testing::BinDir() + "/tools/devserver/wexlam-devserver"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates any missing parent directories and replaces an existing file's content.
void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Computes the digest independently of the server so tests can check the token_sha256 it stores
// and the sha256 it serves; each byte becomes two lowercase hex digits.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Runs the executable to completion.
struct Finished {
  int status;
  std::string out, err;
};
// Spawns the executable with the given arguments in dir, waits for it to exit, and returns the
// exit status with everything it wrote.
Finished RunToEnd(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{ServerBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p = Spawn(argv, {}, dir);
  int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

// A running server on a free loopback port, stopped with SIGTERM.
class RunningServer {
 public:
  RunningServer(std::vector<std::string> args, const std::string& dir) {
    std::vector<std::string> argv{ServerBinary(), "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = Spawn(argv, {}, dir);
    if (!proc_.WaitForOutput("listening on ")) return;
    std::smatch m;
    const std::string out = proc_.Stdout();
    static const std::regex kLine("wexlam-devserver listening on (https?)://127\\.0\\.0\\.1:(\\d+)\n");
    if (std::regex_search(out, m, kLine)) base_ = m[1].str() + "://127.0.0.1:" + m[2].str();
  }
  ~RunningServer() {
    if (proc_.pid > 0) Stop();
  }
  bool Started() const { return !base_.empty(); }
  const std::string& Base() const { return base_; }
  std::string Stderr() const { return proc_.Stderr(); }
  // Returns the status from Wait; tests expect 0 for a clean exit after the signal.
  int Stop(int sig = SIGTERM) {
    ::kill(proc_.pid, sig);
    return proc_.Wait();
  }

 private:
  ChildProcess proc_;
  std::string base_;
};

class DevServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root. init-dev creates one user and prints the raw token on
  // its first line. Then download channels are laid out: latest with a manifest and an executable,
  // rc whose manifest carries a digest that does not match its file, manifest-only without an
  // executable, and broken whose manifest is a JSON array instead of an object. A messages file
  // with one agent message completes the setup.
  void SetUp() override {
    root = tmp.path();
    auto init = RunToEnd({"init-dev", root + "/state", "--email", "me@example.com", "--role", "1"}, root);
    ASSERT_EQ(init.status, 0) << init.err;
    token = init.out.substr(0, init.out.find('\n'));

    downloads = root + "/downloads";
    // 100000 filler bytes make the served executable body large.
    executable = std::string("\x7f" "ELF fake executable\n") + std::string(100000, 'x');
    WriteFile(downloads + "/latest/manifest.json", R"({"version":"1.4.0","notes":"n"})");
    WriteFile(downloads + "/latest/wexlam-agent-linux-x64", executable);
    WriteFile(downloads + "/rc/manifest.json", R"({"version":"v1.5.0-rc.1","sha256":"00ff"})");
    WriteFile(downloads + "/rc/wexlam-agent-linux-x64", "rc build");
    WriteFile(downloads + "/manifest-only/manifest.json", R"({"version":"1.0.0"})");
    WriteFile(downloads + "/broken/manifest.json", R"(["not an object"])");
    WriteFile(downloads + "/broken/wexlam-agent-linux-x64", "x");
    WriteFile(root + "/messages.json",
              R"({"agent_messages":[{"text":"Maintenance tonight","severity":"warning","dismissible":true}]})");
  }

  // Every server gets the users, downloads and messages files; extra flags follow them.
  RunningServer Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--users", root + "/state/users.json", "--downloads-dir", downloads,
                                  "--messages", root + "/messages.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunningServer(args, root);
  }

  TempDir tmp;
  std::string root, token, downloads, executable;
};

// The token must be wxd_ plus 64 hex digits, and the users file must be mode 0600 and hold only
// its digest. A second init-dev without --force must exit 1 and leave the file byte-identical.
// --force must issue a different token.
TEST_F(DevServerTest, InitDevStoresOnlyTheDigestAndKeepsExistingFiles) {
  EXPECT_TRUE(std::regex_match(token, std::regex("wxd_[0-9a-f]{64}"))) << token;
  const std::string usersFile = root + "/state/users.json";
  struct stat st {};
  ASSERT_EQ(::stat(usersFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string users = ReadFile(usersFile);
  EXPECT_EQ(users.find(token), std::string::npos);
  auto doc = json::parse(users);
  const auto& u = doc.at("users").at(0);
  EXPECT_EQ(u.at("token_sha256").as_string(), Sha256Hex(token));
  EXPECT_EQ(u.at("email").as_string(), "me@example.com");
  EXPECT_EQ(u.at("role").as_int64(), 1);

  auto again = RunToEnd({"init-dev", root + "/state"}, root);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(usersFile), users);

  auto forced = RunToEnd({"init-dev", root + "/state", "--force"}, root);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.substr(0, forced.out.find('\n')), token);
}

TEST_F(DevServerTest, AccountEndpointsCheckTheBearerToken) {
  RunningServer server = Start();
  ASSERT_TRUE(server.Started()) << server.Stderr();

  auto me = Fetch({server.Base() + "/auth/me", "GET", {"Authorization: Bearer " + token}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.headers["content-type"], "application/json");
  auto user = json::parse(me.body).as_object();
  EXPECT_EQ(user.at("id").as_int64(), 1);
  EXPECT_EQ(user.at("email").as_string(), "me@example.com");
  EXPECT_EQ(user.at("name").as_string(), "Developer");
  EXPECT_EQ(user.at("role").as_int64(), 1);
  EXPECT_TRUE(std::regex_match(std::string(user.at("created_at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(user.contains("updated_at"));

  // The scheme is matched case-insensitively, and spaces around the token are tolerated.
  auto verify = Fetch({server.Base() + "/auth/verify", "GET", {"Authorization: bearer   " + token + "  "}});
  ASSERT_EQ(verify.status, 200) << verify.body;
  auto v = json::parse(verify.body);
  EXPECT_EQ(v.at("user").at("id").as_int64(), 1);
  EXPECT_EQ(v.at("user").at("email").as_string(), "me@example.com");

  struct Case {
    std::vector<std::string> headers;
    std::string message;
  } refused[] = {
      {{}, "missing bearer token"},
      {{"Authorization: Bearer "}, "invalid authorization header"},
      {{"Authorization: Basic " + token}, "invalid authorization header"},
      {{"Authorization: Bearer " + token + "x"}, "invalid token"},
      {{"Authorization: Bearer wrong"}, "invalid token"},
  };
  // Every refusal on both endpoints gives 401 with WWW-Authenticate: Bearer and the message for
  // its cause. POST gives 405 with Allow: GET.
  for (const char* path : {"/auth/me", "/auth/verify"}) {
    for (const auto& c : refused) {
      auto r = Fetch({server.Base() + path, "GET", c.headers});
      EXPECT_EQ(r.status, 401) << path << " " << (c.headers.empty() ? "" : c.headers[0]);
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
      EXPECT_EQ(json::parse(r.body).at("message").as_string(), c.message) << r.body;
    }
    auto post = Fetch({server.Base() + path, "POST", {"Authorization: Bearer " + token}});
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers["allow"], "GET");
  }

  auto unknown = Fetch({server.Base() + "/auth/nothing", "GET", {"Authorization: Bearer " + token}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body).at("message").as_string(), "not found");

  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Stderr();
  EXPECT_NE(log.find("\"path\":\"/auth/me\""), std::string::npos) << log;
  // The log must record request paths, yet contain no part of the token after its four-character
  // prefix.
  EXPECT_EQ(log.find(token.substr(4)), std::string::npos) << "the token reached the log";
}

// The query parameters are accepted without any Authorization header, and the single message from
// the messages file comes back with all its fields.
TEST_F(DevServerTest, GatewayMessagesNeedNoToken) {
  RunningServer server = Start();
  ASSERT_TRUE(server.Started()) << server.Stderr();
  auto r = Fetch({server.Base() + "/gateway/messages?agent_version=v1.0.0&platform=linux&platform_version="});
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json::parse(r.body).at("agent_messages").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("text").as_string(), "Maintenance tonight");
  EXPECT_EQ(list[0].at("severity").as_string(), "warning");
  EXPECT_TRUE(list[0].at("dismissible").as_bool());
}

// The served manifest keeps the file's own fields and adds a sha256 computed from the executable
// in the same channel. It is recomputed on each request, as the replacement below shows.
TEST_F(DevServerTest, DownloadsServeManifestsWithTheExecutablesDigest) {
  RunningServer server = Start();
  ASSERT_TRUE(server.Started()) << server.Stderr();
  const std::string base = server.Base() + "/download/agent/";

  auto latest = Fetch({base + "latest/manifest.json"});
  ASSERT_EQ(latest.status, 200) << latest.body;
  auto m = json::parse(latest.body).as_object();
  EXPECT_EQ(m.at("version").as_string(), "1.4.0");
  EXPECT_EQ(m.at("notes").as_string(), "n");
  EXPECT_EQ(m.at("sha256").as_string(), Sha256Hex(executable));

  // A manifest that carries a stale digest gets the served file's digest,
  // with or without a token.
  auto rc = Fetch({base + "rc/manifest.json", "GET", {"Authorization: Bearer " + token}});
  ASSERT_EQ(rc.status, 200) << rc.body;
  EXPECT_EQ(json::parse(rc.body).at("sha256").as_string(), Sha256Hex("rc build"));

  auto exe = Fetch({base + "latest/wexlam-agent-linux-x64"});
  ASSERT_EQ(exe.status, 200);
  EXPECT_EQ(exe.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(exe.body, executable);

  // Replacing the executable changes the digest that is served.
  WriteFile(downloads + "/latest/wexlam-agent-linux-x64", "new build");
  auto after = Fetch({base + "latest/manifest.json"});
  EXPECT_EQ(json::parse(after.body).at("sha256").as_string(), Sha256Hex("new build"));

  struct Case {
    std::string path;
    long status;
    std::string message;
  } failures[] = {
      {"beta/manifest.json", 404, "unknown channel"},
      {"beta/wexlam-agent-linux-x64", 404, "unknown channel"},
      {"manifest-only/manifest.json", 404, "no executable in channel"},
      {"manifest-only/wexlam-agent-linux-x64", 404, "no executable in channel"},
      {"broken/manifest.json", 500, "invalid manifest"},
      {"latest/other-file", 404, "not found"},
      {"latest/manifest.json/extra", 404, "not found"},
      {"latest", 404, "not found"},
      {"../manifest.json", 404, "unknown channel"},
      {"../latest/manifest.json", 404, "not found"},
      {"%2e%2e/latest/manifest.json", 404, "not found"},
      {"%2e%2e/manifest.json", 404, "unknown channel"},
      {".hidden/manifest.json", 404, "unknown channel"},
  };
  // The hidden channel is written only now and has both files, yet it is still expected to be an
  // unknown channel.
  WriteFile(downloads + "/.hidden/manifest.json", R"({"version":"9.9.9"})");
  WriteFile(downloads + "/.hidden/wexlam-agent-linux-x64", "hidden");
  for (const auto& c : failures) {
    HttpRequest req{base + c.path};
    // The expected answers show how dot segments are handled: a first segment of .. or %2e%2e is
    // an unknown channel, and with a further channel segment the path is not found.
    req.pathAsIs = true;
    auto r = Fetch(req);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(json::parse(r.body).at("message").as_string(), c.message) << c.path;
  }
}

TEST_F(DevServerTest, ServesHttpsWithTheGivenCertificate) {
  const std::string cert = root + "/cert.pem", key = root + "/key.pem";
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                          " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Without --messages and --downloads-dir the lists are empty.
  RunningServer server({"--users", root + "/state/users.json", "--tls-cert", cert, "--tls-key", key}, root);
  ASSERT_TRUE(server.Started()) << server.Stderr();
  ASSERT_EQ(server.Base().rfind("https://", 0), 0u) << server.Base();

  // The generated certificate travels with each request so the client can verify the self-signed
  // server.
  HttpRequest me{server.Base() + "/auth/me", "GET", {"Authorization: Bearer " + token}, cert};
  auto r = Fetch(me);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("email").as_string(), "me@example.com");

  me.headers = {"Authorization: Bearer nope"};
  EXPECT_EQ(Fetch(me).status, 401);

  auto gateway = Fetch({server.Base() + "/gateway/messages", "GET", {}, cert});
  ASSERT_EQ(gateway.status, 200);
  EXPECT_TRUE(json::parse(gateway.body).at("agent_messages").as_array().empty());
  auto manifest = Fetch({server.Base() + "/download/agent/latest/manifest.json", "GET", {}, cert});
  EXPECT_EQ(manifest.status, 404);

  // An untrusted client and a plain HTTP client get nothing.
  EXPECT_EQ(Fetch({server.Base() + "/auth/me"}).code, CURLE_PEER_FAILED_VERIFICATION);
  std::string plain = server.Base();
  // Replaces the five characters "https" with "http".
  plain.replace(0, 5, "http");
  EXPECT_NE(Fetch({plain + "/gateway/messages"}).status, 200);

  // The server still answers after the failed handshakes.
  EXPECT_EQ(Fetch({server.Base() + "/gateway/messages", "GET", {}, cert}).status, 200);
}

// Both signals must lead to exit status 0.
TEST_F(DevServerTest, StopsCleanlyOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    RunningServer server = Start();
    ASSERT_TRUE(server.Started()) << server.Stderr();
    EXPECT_EQ(Fetch({server.Base() + "/gateway/messages"}).status, 200);
    EXPECT_EQ(server.Stop(sig), 0) << server.Stderr();
  }
}

// Each case must exit 1, put its error on stderr, and never print the listening line.
// bad-users.json holds a plain token where a digest is required, and bad-messages.json holds a
// message without fields.
TEST_F(DevServerTest, StartUpFailuresExitWithStatusOne) {
  WriteFile(root + "/bad-users.json", R"({"users":[{"id":1,"email":"a@x","token":"plain"}]})");
  WriteFile(root + "/bad-messages.json", R"({"agent_messages":[{}]})");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--users", root + "/bad-users.json"}, "Error: users file \"" + root + "/bad-users.json\": users[0].token_sha256"},
      {{"--users", root + "/none.json"}, "Error: reading users file: open " + root + "/none.json"},
      {{"--messages", root + "/bad-messages.json"}, "Error: messages file"},
      {{"--downloads-dir", root + "/messages.json"}, "is not a directory"},
      {{"--tls-cert", root + "/cert.pem"}, "--tls-cert and --tls-key must be given together"},
      {{"--tls-cert", root + "/none.pem", "--tls-key", root + "/none.pem"}, "Error: loading TLS certificate"},
      {{"--listen", "127.0.0.1"}, "Error: invalid listen address \"127.0.0.1\": want host:port"},
      {{"--bogus"}, "--bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
      args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    }
    auto r = RunToEnd(args, root);
    EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
  }
}

}  // namespace
}  // namespace wexlam::devserver::testing
