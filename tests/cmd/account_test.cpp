// The account commands, version, and the backend steps of start, driven
// through the agent's test build against the development server on a port
// of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "config/storage/profile.h"
#include "tests/support/agent_runner.h"
#include "tests/support/devserver.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::testing {
namespace {

namespace fs = std::filesystem;
// A listening socket nobody accepts on, on a port the system picks: a port
// that is taken, or a place where a request would show up.
class Listener {
 public:
  // Binds to loopback with port zero, so the system picks a free port, and reads that port back
  // with getsockname. Ok() is true only when both bind and listen succeeded; otherwise Port()
  // stays 0.
  Listener() {
    // Non-blocking, so the accept in Connected() returns at once with -1 when no connection is
    // queued, instead of waiting for one.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nobody ever accepts, but the kernel completes handshakes into the backlog of 8. A client's
    // connect therefore succeeds, and its connection waits there until Connected() looks.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Reports only connections already queued when it is called. It accepts and closes one of them.
  // A client that connects later, or a second connection, is not seen by this call.
  bool Connected() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The prompt is printed before the terminal is switched to raw mode; keys
// typed before that would be handled by the terminal itself.
bool waitForRawMode(const PtyProgram& p) {
  // Polls the terminal mode every 10 ms, 500 times, so it gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if ((p.Mode().c_lflag & ICANON) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AccountTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary root holding home and ws directories. The token path is built
  // under root/config from the build profile's directory name.
  void SetUp() override {
    root = tmp.path();
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/ws");
    env = PrivateEnv(root);
    tokenFile = root + "/config/" + storage::BuildProfile().DirName + "/token";
  }

  // Creates a development user and writes three gateway messages. It starts the server on its own
  // port and points the agent's test build at it.
  void StartDevserver() {
    token = InitDevUser(root + "/users");
    ASSERT_FALSE(token.empty());
    // The third message mixes BEL, an ESC-started sequence, a one-byte CSI, CR and tab with one
    // real line break. The start test expects "Bell ]0;titleand2Jtwo\nlines": every control byte
    // is dropped and the newline kept.
    std::ofstream(root + "/messages.json")
        << R"({"agent_messages": [{"text": "Maintenance tonight", "severity": "warning", "dismissible": true},
                                  {"text": "Plain note", "severity": "notice"},
                                  {"text": "Bell\u0007 \u001b]0;title\u0007and\u009b2J\r\ttwo\nlines", "severity": "info"}]})";
    std::string log;
    server = DevServer::Start(
        {.usersFile = root + "/users/users.json", .messagesFile = root + "/messages.json", .logDir = root}, &log);
    ASSERT_TRUE(server) << "development server did not start: " << log;
    env["WEXLAMDEV_TEST_REMOTE_SERVER_URL"] = server->URL();
  }

  // The binary path is prepended to args. The environment is copied, so extra only affects this
  // one run. stdin gets input, and the working directory is root.
  RunResult Agent(std::vector<std::string> args, const std::string& input = "",
                  std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), AgentBinary());
    auto e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return RunProgram(args, e, input, root);
  }

  // Returns only the first line, and an empty string when the file is missing, since getline on a
  // failed stream leaves t empty.
  std::string StoredToken() {
    std::ifstream in(tokenFile);
    std::string t;
    std::getline(in, t);
    return t;
  }

  TempDir tmp;
  std::string root, tokenFile, token;
  std::map<std::string, std::string> env;
  std::unique_ptr<DevServer> server;
};

TEST_F(AccountTest, LoginStoresOnlyAVerifiedToken) {
  StartDevserver();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;  // prefix
    bool asksNothing;
  } failures[] = {
      {"unknown token", {"login", "--token", "wxd_unknown"},
       "Error: Token verification failed: GET /auth/verify returned 401: invalid token", false},
      {"blank token", {"login", "-t", "   "}, "Error: Access token is required.", true},
      // It would add a header line of its own to every request.
      {"token with a line break", {"login", "-t", token + "\nX-Injected: yes"},
       "Error: Access token must not contain control characters.", true},
  };
  // No case ever stores a token, so the file must be absent after each one, not only after the
  // first.
  for (const auto& c : failures) {
    auto r = Agent(c.args);
    EXPECT_EQ(r.code, 1) << c.name;
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(r.err.rfind(c.wantErr, 0), 0u) << c.name << ": " << r.err;
    // Blank and control-character tokens are rejected before anything is printed. The unknown
    // token gets as far as verifying, so its stdout is not checked.
    if (c.asksNothing) { EXPECT_EQ(r.out, "") << c.name; }
    EXPECT_FALSE(fs::exists(tokenFile)) << c.name;
  }

  // Spaces around the flag's value are trimmed: the stored token is exactly the issued one.
  auto ok = Agent({"login", "-t", " " + token + " "});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "Verifying token...\nSuccessfully logged in as \"dev@localhost\"!\n");
  EXPECT_EQ(StoredToken(), token);
}

TEST_F(AccountTest, PipedTokenIsTheFirstWordOfTheFirstLine) {
  StartDevserver();
  // From "  tok trailing words\nsecond line\n" only "tok" is used. The prompt has no newline, so
  // "Verifying token..." follows it on the same line.
  auto r = Agent({"login"}, "  " + token + " trailing words\nsecond line\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Enter your Wexlam Dev Access Token: Verifying token...\n"
                   "Successfully logged in as \"dev@localhost\"!\n");
  EXPECT_EQ(StoredToken(), token);

  // Empty stdin gives the same error as a blank -t value, with no trailing newline.
  auto empty = Agent({"login"}, "");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "Error: Access token is required.");
}

TEST_F(AccountTest, WhoamiAndLogout) {
  StartDevserver();
  ASSERT_EQ(Agent({"login", "-t", token}).code, 0);
  auto who = Agent({"whoami"});
  EXPECT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(who.out, "User: dev@localhost\n");

  // Runs logout twice: with no token left, the second one still exits 0 with the same message.
  for (int i = 0; i < 2; ++i) {
    auto out = Agent({"logout"});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, "Successfully logged out.\n");
    EXPECT_FALSE(fs::exists(tokenFile));
  }
  auto gone = Agent({"whoami"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "Error: not logged in; please run 'wexlam-agent login'\n");

  // A stored token the server does not know.
  fs::create_directories(fs::path(tokenFile).parent_path());
  // The file is written directly, bypassing login's verification, to get a token the server
  // rejects.
  std::ofstream(tokenFile) << "wxd_revoked";
  auto revoked = Agent({"whoami"});
  EXPECT_EQ(revoked.code, 1);
  EXPECT_EQ(revoked.err.rfind("Error: Verifying status failed: GET /auth/verify returned 401: invalid token", 0), 0u)
      << revoked.err;

  // A token file as `echo` writes it is trimmed; a blank one is no token.
  std::ofstream(tokenFile) << token << "\n";
  // A trailing newline, as echo writes it, is trimmed before use.
  EXPECT_EQ(Agent({"whoami"}).out, "User: dev@localhost\n");
  // A whitespace-only file gives the same error as a missing one.
  std::ofstream(tokenFile) << " \n";
  auto blank = Agent({"whoami"});
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.err, "Error: not logged in; please run 'wexlam-agent login'\n");
}

// The backend is a Listener, so any request the agent made would remain as a queued connection.
TEST_F(AccountTest, WhoamiWithoutTokenSendsNoRequest) {
  Listener backend;
  ASSERT_TRUE(backend.Ok());
  env["WEXLAMDEV_TEST_REMOTE_SERVER_URL"] = backend.URL();
  auto r = Agent({"whoami"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: not logged in; please run 'wexlam-agent login'\n");
  EXPECT_EQ(r.out, "");
  // Checked after the agent has exited, so any connection it opened is already in the backlog.
  EXPECT_FALSE(backend.Connected());
}

// The test settings exist only in the test build: the agent that users run
// keeps the server it was built with.
TEST_F(AccountTest, TheUsersAgentIgnoresTheTestServerSetting) {
  Listener backend;
  ASSERT_TRUE(backend.Ok());
  env["WEXLAMDEV_TEST_REMOTE_SERVER_URL"] = backend.URL();
  fs::create_directories(fs::path(tokenFile).parent_path());
  std::ofstream(tokenFile) << "wxd_some_token";
  // Runs the production binary from BinDir rather than AgentBinary(). A token is stored so that
  // the not-logged-in check cannot explain the missing request.
  auto r = RunProgram({BinDir() + "/src/cmd/wexlam-agent", "whoami"}, env, "", root);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_FALSE(backend.Connected()) << "the production agent asked the test server";
}

TEST_F(AccountTest, VersionAndUpdateInThisBuild) {
  Listener backend;
  ASSERT_TRUE(backend.Ok());
  env["WEXLAMDEV_TEST_REMOTE_SERVER_URL"] = backend.URL();
  // A local profile adds "(local)" to the version and disables update. In other profiles only
  // version runs. Neither may contact the backend.
  const bool local = storage::BuildProfile().Env == "local";
  auto v = Agent({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, local ? "Wexlam Dev Agent v0.0.4 (local)\n" : "Wexlam Dev Agent v0.0.4\n");
  if (local) {
    auto u = Agent({"update"});
    EXPECT_EQ(u.code, 0);
    EXPECT_EQ(u.out, "Updates are disabled in development environment.\n");
  }
  EXPECT_FALSE(backend.Connected());
}

TEST_F(AccountTest, MaskedPromptOnATerminal) {
  StartDevserver();
  {
    PtyProgram login({AgentBinary(), "login"}, env, root);
    ASSERT_TRUE(login.WaitFor("Enter your Wexlam Dev Access Token: "));
    const termios before = login.InitialMode();
    // Before the agent switches modes, the pty starts in canonical mode.
    EXPECT_NE(before.c_lflag & ICANON, 0u);
    ASSERT_TRUE(waitForRawMode(login));
    // Three extra characters, two of them taken back with backspace and
    // delete, and a multi-byte character removed byte by byte.
    login.Type(token.substr(0, 4));
    // DEL and backspace each erase one character.
    login.Type("xy\x7f\b");
    login.Type("\xc3\xa9\x7f\x7f");
    login.Type(token.substr(4) + "\r");
    EXPECT_EQ(login.Wait(), 0) << login.Stderr();
    const std::string& out = login.Output();
    // Traced: four token characters plus "xy" echo six stars. Two erasures echo "\b \b" each. The
    // two bytes of é echo two stars, and two DELs erase them. The remaining token characters
    // follow outside the checked text.
    EXPECT_NE(out.find("******\b \b\b \b**\b \b\b \b"), std::string::npos) << out;
    // The token itself must never appear in the terminal output.
    EXPECT_EQ(out.find(token), std::string::npos) << "the token was echoed";
    EXPECT_NE(out.find("Successfully logged in as \"dev@localhost\"!"), std::string::npos) << out;
    EXPECT_EQ(StoredToken(), token);
    // After success, canonical mode and echo are back to their state before the prompt.
    EXPECT_EQ(login.Mode().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
  }
  // Removing the token means the second run's absence check shows that the interrupt stored
  // nothing.
  fs::remove(tokenFile);
  {
    PtyProgram login({AgentBinary(), "login"}, env, root);
    ASSERT_TRUE(login.WaitFor("Enter your Wexlam Dev Access Token: "));
    const termios before = login.InitialMode();
    ASSERT_TRUE(waitForRawMode(login));
    // Ctrl-C follows the partial input "ab". The agent ends with status 1 and its own error, not a
    // signal's status.
    login.Type("ab\x03");
    EXPECT_EQ(login.Wait(), 1);
    EXPECT_EQ(login.Stderr(), "Error: \nreading token: interrupted\n");
    const termios after = login.Mode();
    // All three flag sets must equal the mode from before the prompt.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_FALSE(fs::exists(tokenFile));
  }
}

TEST_F(AccountTest, StartVerifiesTheTokenAndShowsGatewayMessages) {
  StartDevserver();
  fs::create_directories(fs::path(tokenFile).parent_path());
  std::ofstream(tokenFile) << "wxd_revoked";
  // Start's error spells "token verification" in lower case, unlike login's message.
  auto refused = Agent({"start", "--harness", "claude", "-w", root + "/ws"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("Error: token verification failed: GET /auth/verify returned 401: invalid token", 0), 0u)
      << refused.err;
  EXPECT_NE(refused.err.find("wexlam-agent login"), std::string::npos);
  // A refused token stops start before any gateway messages are shown.
  EXPECT_EQ(refused.out.find("MESSAGES FROM WEXLAM DEV"), std::string::npos);

  ASSERT_EQ(Agent({"login", "-t", token}).code, 0);
  // The agent's own port is taken, so the start ends soon after the banner.
  Listener busy;
  ASSERT_TRUE(busy.Ok());
  // The busy listener holds this port, and the agent is told to use it, so its own server cannot
  // bind.
  const int port = busy.Port();
  const std::map<std::string, std::string> portEnv{{"WEXLAMDEV_PORT", std::to_string(port)}};
  // 60 dashes, the same width as the banner lines.
  const std::string rule(60, '-');
  const std::string banner =
      "############################################################\n"
      "#                                                          #\n"
      "#                 MESSAGES FROM WEXLAM DEV                 #\n"
      "#                                                          #\n"
      "############################################################\n";

  auto piped = Agent({"start", "--harness", "claude", "-w", root + "/ws"}, "", portEnv);
  // Without a terminal, each message is framed by rules and followed by a blank line, with no
  // colour codes.
  EXPECT_NE(piped.out.find(banner + "\n" + rule + "\nMaintenance tonight\n" + rule + "\n\n" + rule +
                           "\nPlain note\n" + rule + "\n\n"),
            std::string::npos)
      << piped.out << piped.err;
  // Control characters from the backend never reach the terminal; line
  // breaks do.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  // The third message as traced in StartDevserver, its control bytes dropped.
  EXPECT_NE(piped.out.find("\n" + rule + "\nBell ]0;titleand2Jtwo\nlines\n" + rule + "\n\n"), std::string::npos)
      << piped.out;

  auto e = env;
  e.insert(portEnv.begin(), portEnv.end());
  // On a pseudo-terminal, a warning is preceded by the yellow colour code, and each message block
  // ends with a reset.
  PtyProgram onTerminal({AgentBinary(), "start", "--harness", "claude", "-w", root + "/ws"}, e, root);
  ASSERT_TRUE(onTerminal.WaitFor("Plain note")) << onTerminal.Output() << onTerminal.Stderr();
  // Waits for the reset after the last block so the whole output is present. The result is not
  // asserted.
  onTerminal.WaitFor(rule + "\r\n\x1b[0m\r\n");
  // The terminal turns "\n" into "\r\n".
  const std::string nl = "\r\n";
  EXPECT_NE(onTerminal.Output().find(nl + "\x1b[33m" + rule + nl + "Maintenance tonight" + nl + rule + nl + "\x1b[0m" +
                                     nl + rule + nl + "Plain note" + nl + rule + nl + "\x1b[0m" + nl),
            std::string::npos)
      << onTerminal.Output();
}

}  // namespace
}  // namespace wexlam::testing
