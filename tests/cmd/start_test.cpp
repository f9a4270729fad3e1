// The start command, driven through the agent's test build against the
// development server on a port of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "config/storage/profile.h"
#include "tests/support/devserver.h"
#include "tests/support/address_limit.h"
#include "tests/support/agent_runner.h"
#include "tests/support/eventually.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"
#include "tests/support/ws_client.h"

namespace wexlam::testing {
namespace storage = wexlam::storage;
namespace {

using namespace std::chrono_literals;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() + "/home";
    configHome = tmp.path() + "/config";
    stateHome = tmp.path() + "/state";
    std::filesystem::create_directories(home);
    port = FreePort();
    // The agent verifies its token with the development server.
    std::filesystem::create_directories(tmp.path() + "/devserver");
    token = InitDevUser(tmp.path() + "/devserver");
    std::string log;
    devserver = DevServer::Start(
        {.usersFile = tmp.path() + "/devserver/users.json", .logDir = tmp.path() + "/devserver"}, &log);
    ASSERT_TRUE(devserver) << log;
    backendURL = devserver->URL();
  }

  void StoreToken() { StoreToken(token); }

  void StoreToken(const std::string& token) {
    std::filesystem::create_directories(configHome + "/" + storage::BuildProfile().DirName);
    std::ofstream(configHome + "/" + storage::BuildProfile().DirName + "/token") << token;
  }

  std::map<std::string, std::string> Env() {
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", configHome},
            {"XDG_STATE_HOME", stateHome},
            // No Secret Service: the token comes from the fallback file.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.path() + "/no-bus"},
            {"WEXLAMDEV_TEST_REMOTE_SERVER_URL", backendURL},
            {"WEXLAMDEV_PORT", std::to_string(port)},
            {"WEXLAMDEV_SOCKS_PORT", "0"},
            {"WEXLAMDEV_LOG_LEVEL", "debug"},
            // Stand-ins for the harness tools.
            {"CLAUDE_PATH", Fixtures() + "/claude/fake_claude.py"},
            {"GEMINI_PATH", Fixtures() + "/gemini/fake_gemini.py"}};
  }

  static std::string Fixtures() {
    const char* src = std::getenv("WEXLAM_SOURCE_DIR");
    return std::string(src != nullptr ? src : WEXLAM_TEST_SOURCE_DIR) + "/tests/fixtures";
  }

  ChildProcess Agent(std::vector<std::string> args, std::map<std::string, std::string> extraEnv = {}) {
    std::vector<std::string> argv{AgentBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = Env();
    for (auto& [k, v] : extraEnv) env[k] = v;
    return Spawn(argv, env, tmp.path());
  }

  TempDir tmp;
  std::string token, backendURL;
  std::unique_ptr<DevServer> devserver;
  std::string home, configHome, stateHome;
  int port = 0;
};

TEST_F(StartTest, ServesWsAndStopsCleanlyOnEitherSignal) {
  StoreToken();
  for (int sig : {SIGTERM, SIGINT}) {
    auto agent = Agent({"start", "--harness", "  Claude ", "-w", tmp.path()});
    ASSERT_TRUE(agent.WaitForOutput("Agent is running on port " + std::to_string(port)));
    std::unique_ptr<WsClient> c;
    ASSERT_TRUE(Eventually([&] { return (c = WsClient::Connect(port, "/ws")) != nullptr; }));
    // The next answer, past the terminal tab announced at start and its
    // shell's prompt, which are not ordered against answers.
    auto answer = [&c]() -> std::optional<std::string> {
      for (;;) {
        auto m = c->Read();
        if (!m || (m->find(R"("method":"wexlam/terminalState")") == std::string::npos &&
                   m->find(R"("type":"terminal_output")") == std::string::npos)) {
          return m;
        }
      }
    };
    ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":1,"method":"wexlam.dev.agent.v1.WorkspaceService/GetWorkingDirectory"})"));
    auto got = answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"path\":\"" + tmp.path() + "\"}}\n");
    ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":2,"method":"wexlam.dev.agent.v1.AccountService/GetSettings"})"));
    got = answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(boost::json::parse(*got).at("error").at("code").as_int64(), -32601);

    ::kill(agent.pid, sig);
    EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
    const std::string out = agent.Stdout();
    EXPECT_EQ(out.rfind("Initializing Wexlam Dev Agent...\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::string("\nReceived signal ") + (sig == SIGTERM ? "terminated" : "interrupt") +
                       ", shutting down...\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("Agent stopped.\n")) << out;
  }
  // The log: JSON lines, beginning with the debug record of the logger.
  std::ifstream log(stateHome + "/" + storage::BuildProfile().DirName + "/agent.log");
  std::string first;
  ASSERT_TRUE(std::getline(log, first));
  auto rec = boost::json::parse(first);
  EXPECT_EQ(rec.at("msg").as_string(), "Logger initialized");
  EXPECT_EQ(rec.at("level").as_string(), "DEBUG");
  EXPECT_TRUE(std::regex_match(std::string(rec.at("time").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")));
  std::string line, all;
  while (std::getline(log, line)) all += line + "\n";
  EXPECT_NE(all.find("\"msg\":\"graceful shutdown complete\""), std::string::npos);
}

TEST_F(StartTest, FailuresBeforeRunning) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool token;
    std::string stderrWant;  // exact, or prefix when it ends in '*'
    bool noStdout;
  } cases[] = {
      {"no token", {"start", "--harness", "claude"}, false,
       "Error: not logged in; please run 'wexlam-agent login'", false},
      {"bad harness", {"start", "--harness", " Bogus "}, true,
       "Error: unsupported harness \"Bogus\" (expected one of: copilot, cursor, claude, gemini)\n", false},
      {"missing harness", {"start"}, true, "*", true},
      {"unknown command", {"frobnicate"}, true, "*", true},
      {"harness that cannot be created", {"start", "--harness", "cursor"}, true,
       "Error: failed to initialize services: *", false},
      {"bad workspace", {"start", "--harness", "claude", "-w", "/definitely/not/here"}, true,
       "Error: failed to resolve workspace directory: *", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(configHome);
    if (c.token) StoreToken();
    auto agent = Agent(c.args);
    EXPECT_EQ(agent.Wait(), 1) << c.name;
    const std::string err = agent.Stderr();
    if (c.stderrWant.ends_with('*')) {
      EXPECT_EQ(err.rfind(c.stderrWant.substr(0, c.stderrWant.size() - 1), 0), 0u) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.stderrWant) << c.name;
    }
    if (c.noStdout) { EXPECT_EQ(agent.Stdout(), "") << c.name; }
  }
}

TEST_F(StartTest, SecondAgentOnBusyPortFails) {
  StoreToken();
  auto first = Agent({"start", "--harness", "gemini"});
  ASSERT_TRUE(first.WaitForOutput("Agent is running on port"));
  ASSERT_TRUE(Eventually([&] { return TcpConn::Connect(port) != nullptr; })) << "the first agent never listened";
  // Another harness: the same one would be refused before the port.
  auto second = Agent({"start", "--harness", "claude"});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stdout().find("Agent is running on port " + std::to_string(port)), std::string::npos);
  EXPECT_EQ(second.Stderr().rfind("Error: server stopped: ", 0), 0u) << second.Stderr();
  EXPECT_NE(second.Stderr().find("address already in use"), std::string::npos) << second.Stderr();
  // Stopped in order, as after a signal: its other tasks and its shells
  // were ended, not cut off by an exit from the failing task.
  EXPECT_NE(second.Stdout().find("Agent stopped."), std::string::npos) << second.Stdout();
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(StartTest, OneAgentPerWorkspaceAndHarness) {
  StoreToken();
  const std::string ws = tmp.path();
  auto first = Agent({"start", "--harness", "gemini", "-w", ws});
  ASSERT_TRUE(first.WaitForOutput("Agent is running on port"));
  const std::string otherPort = std::to_string(FreePort());
  auto second = Agent({"start", "--harness", "gemini", "-w", ws}, {{"WEXLAMDEV_PORT", otherPort}});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Stderr(), "Error: another agent is already running for workspace " + ws +
                                 " with harness HARNESS_GEMINI_CLI (pid " + std::to_string(first.pid) + ", port " +
                                 std::to_string(port) + "); stop it before starting this one\n");
  EXPECT_EQ(second.Stdout().find("Agent is running"), std::string::npos);

  // A first agent that dies without cleaning up leaves no lock behind.
  ::kill(first.pid, SIGKILL);
  first.Wait();
  auto third = Agent({"start", "--harness", "gemini", "-w", ws}, {{"WEXLAMDEV_PORT", otherPort}});
  ASSERT_TRUE(third.WaitForOutput("Agent is running on port")) << third.Stderr();
  ::kill(third.pid, SIGTERM);
  EXPECT_EQ(third.Wait(), 0);
}

TEST_F(StartTest, StartsWithoutAnyLogOutput) {
  StoreToken();
  // The state directory cannot be created: no log file, and no stream
  // output unless WEXLAMDEV_LOG_STDOUT is exactly "true".
  std::ofstream(tmp.path() + "/state-file") << "x";
  auto agent = Agent({"start", "--harness", "claude"},
                     {{"XDG_STATE_HOME", tmp.path() + "/state-file"}, {"WEXLAMDEV_LOG_STDOUT", "TRUE"}});
  ASSERT_TRUE(agent.WaitForOutput("Agent is running on port"));
  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.Stderr(), "");

  auto verbose = Agent({"start", "--harness", "claude"}, {{"WEXLAMDEV_LOG_STDOUT", "true"}});
  ASSERT_TRUE(verbose.WaitForOutput("Agent is running on port"));
  ::kill(verbose.pid, SIGTERM);
  EXPECT_EQ(verbose.Wait(), 0);
  EXPECT_NE(verbose.Stderr().find("\"msg\":\"Logger initialized\",\"level\":\"DEBUG\""), std::string::npos);
}

// The system refuses every thread of the agent: each new thread's stack
// (as large as the stack limit, 1 GiB) is more than the address-space cap
// (768 MiB) leaves, while the main thread needs far less. The first thread
// start is the stop signal watcher's: start ends with that error.
TEST_F(StartTest, AThreadTheSystemRefusesEndsStartWithAnError) {
  if (!kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  StoreToken();
  auto agent = Spawn({"/bin/sh", "-c", "ulimit -s 1048576 && ulimit -v 786432 && exec \"$0\" \"$@\"", AgentBinary(),
                      "start", "--harness", "claude", "-w", tmp.path()},
                     Env(), tmp.path());
  EXPECT_EQ(agent.Wait(10s), 1);
  EXPECT_EQ(agent.Stderr(),
            "Error: starting the stop signal watcher: starting a thread: resource temporarily unavailable\n");
}

// Each thread start of the agent up to the moment it runs, refused in turn:
// a preloaded library fails the N-th pthread_create with EAGAIN, as the
// system does at its thread or memory limits. The agent either stops with
// status 1 and an error that names the step and says "starting a thread"
// (after the orderly shutdown once its tasks run), or refuses only that
// piece of work, keeps running and stops cleanly on SIGTERM. It never
// crashes and never hangs. The main thread's starts and the other threads'
// are counted apart: the main thread's come in a fixed order, so each run
// refuses the same one every time, the relay, SOCKS5 and HTTP tasks
// included.
TEST_F(StartTest, EachRefusedThreadStartIsRefusedCleanly) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer runtime intercepts pthread_create";
  StoreToken();
  const std::string threadLog = tmp.path() + "/threads.log";
  struct Starts {
    long main = 0, other = 0;
    bool refused = false;
  };
  // The log has a line per thread start: "N main" or "N other", and
  // "refused" after the refused one.
  auto starts = [&] {
    Starts s;
    std::istringstream log(ReadWholeFile(threadLog));
    for (std::string line; std::getline(log, line);) {
      ++(line.find(" main") != std::string::npos ? s.main : s.other);
      s.refused = s.refused || line.ends_with(" refused");
    }
    return s;
  };
  int run = 0;
  auto start = [&](const std::string& on, int refuse) {
    std::filesystem::remove(threadLog);
    // A workspace per run, so each starts from no saved terminal tabs: a
    // tab left open or closed by an earlier run would add or spare a shell
    // and shift the count.
    const std::string workspace = tmp.path() + "/ws" + std::to_string(++run);
    std::filesystem::create_directories(workspace);
    std::map<std::string, std::string> env{{"LD_PRELOAD", WEXLAM_REFUSE_THREAD_LIB},
                                           {"WEXLAM_TEST_THREAD_LOG", threadLog}};
    if (refuse > 0) {
      env["WEXLAM_TEST_REFUSE_THREAD"] = std::to_string(refuse);
      env["WEXLAM_TEST_REFUSE_THREAD_ON"] = on;
    }
    return Agent({"start", "--harness", "claude", "-w", workspace}, env);
  };
  // Until the agent has ended, or runs with no error and has started no
  // thread for 300 ms; false when neither comes within 10 s (a hang).
  auto settle = [&](ChildProcess& agent) {
    long seen = -1;
    auto quietSince = std::chrono::steady_clock::now();
    return Eventually([&] {
      if (!agent.Running()) return true;
      const Starts s = starts();
      if (s.main + s.other != seen) {
        seen = s.main + s.other;
        quietSince = std::chrono::steady_clock::now();
        return false;
      }
      return agent.Stdout().find("Agent is running on port") != std::string::npos && agent.Stderr().empty() &&
             std::chrono::steady_clock::now() - quietSince >= 300ms;
    });
  };

  // A first run that refuses nothing counts the thread starts.
  Starts total;
  {
    auto agent = start("", 0);
    ASSERT_TRUE(settle(agent)) << agent.Stdout() << agent.Stderr();
    ASSERT_TRUE(agent.Running()) << agent.Stdout() << agent.Stderr();
    total = starts();
    ::kill(agent.pid, SIGTERM);
    ASSERT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  }
  ASSERT_GT(total.main, 3) << "the library saw no thread starts";

  int glibAborts = 0;
  std::string errors;  // the first error line of each run that ended
  for (const auto& [on, count] : {std::pair{std::string("main"), total.main}, {"other", total.other}}) {
    for (int n = 1; n <= count; ++n) {
      const std::string name =
          "thread start " + std::to_string(n) + (on == "main" ? " of the main thread" : " of the others");
      SCOPED_TRACE(name);
      auto agent = start(on, n);
      const bool settled = settle(agent);
      const bool refused = starts().refused;
      if (!settled) ADD_FAILURE() << "no outcome within 10 s: " << agent.Stdout() << agent.Stderr();
      // Still running: SIGTERM must stop it. (A refusal that took effect
      // just then ends it with its error instead, checked as below.)
      const bool signalled = agent.Running();
      if (signalled) ::kill(agent.pid, SIGTERM);
      const int code = signalled ? agent.Wait(10s) : agent.exitStatus;
      const std::string err = agent.Stderr();
      std::string outcome;
      if (signalled && code == 0) {
        outcome = "kept running, stopped by SIGTERM";
        EXPECT_TRUE(agent.Stdout().ends_with("Agent stopped.\n")) << agent.Stdout();
      } else {
        outcome = "ended: " + err.substr(0, err.find('\n'));
        if ((code == 128 + SIGTRAP || code == 128 + SIGABRT) && err.find("GLib-ERROR") != std::string::npos &&
            err.find("creating thread 'gmain'") != std::string::npos) {
          // GLib ends the process when the system refuses the first thread
          // it starts for itself, its worker "gmain" (on the first keyring
          // call): an abort inside the library that the agent cannot turn
          // into an error. It starts that thread once, so one run at most
          // shows this.
          outcome = "ended: GLib aborted when its worker thread was refused";
          ++glibAborts;
        } else {
          EXPECT_EQ(code, 1) << agent.Stdout() << err;
          EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
          EXPECT_NE(err.find("starting a thread"), std::string::npos) << err;
          // Once the tasks run, the refusal takes the orderly shutdown.
          if (agent.Stdout().find("Starting relay tunnel...") != std::string::npos) {
            EXPECT_TRUE(agent.Stdout().ends_with("Agent stopped.\n")) << agent.Stdout();
          }
          errors += err.substr(0, err.find('\n') + 1);
        }
      }
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
      std::cout << name << (refused ? "" : " (not reached)") << ": " << outcome << " [status " << code << "]"
                << std::endl;
    }
  }
  EXPECT_LE(glibAborts, 1);
  for (const char* task : {"relay tunnel", "SOCKS5 proxy", "HTTP server"}) {
    EXPECT_NE(errors.find(std::string("Error: failed to start ") + task + ": starting a thread: "), std::string::npos)
        << "no run refused the thread of the task: " << task;
  }
}

TEST_F(StartTest, AStopSignalEndsTheAgentAtAnyMoment) {
  StoreToken();
  // From the first step to the running agent: before it runs, the signal
  // ends the process at once; after, the shutdown completes, also when the
  // signal came before the HTTP task had bound its port.
  for (int delayMs : {0, 10, 30, 60, 100, 150, 200, 300, 500, 800}) {
    auto agent = Agent({"start", "--harness", "claude", "-w", tmp.path()});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(agent.pid, SIGINT);
    const int code = agent.Wait(10s);
    const std::string out = agent.Stdout();
    ASSERT_NE(code, -1) << "still running " << delayMs << " ms after start: " << out;
    if (code == 0) {
      EXPECT_TRUE(out.ends_with("Agent stopped.\n")) << out;
    } else {
      EXPECT_EQ(code, 128 + SIGINT) << delayMs << " ms: " << out << agent.Stderr();
    }
  }
}

TEST_F(StartTest, InterruptDuringTheTokenVerificationEndsTheAgent) {
  StoreToken();
  // A backend that accepts the connection and never answers.
  devserver.reset();
  std::atomic<bool> asked{false};
  auto silent = TcpListener::Start(0, [&asked](TcpConn& c) {
    asked = true;
    (void)c.ReadToEnd(60s);
  });
  ASSERT_TRUE(silent);
  backendURL = "http://127.0.0.1:" + std::to_string(silent->Port());
  auto agent = Agent({"start", "--harness", "claude", "-w", tmp.path()});
  ASSERT_TRUE(agent.WaitForOutput("Initializing Wexlam Dev Agent..."));
  // Waiting for the backend's answer now.
  ASSERT_TRUE(Eventually([&] { return asked.load(); })) << agent.Stdout() << agent.Stderr();
  ::kill(agent.pid, SIGINT);
  EXPECT_EQ(agent.Wait(5s), 128 + SIGINT) << agent.Stdout() << agent.Stderr();
  EXPECT_NE(agent.Stdout().find("\nReceived signal interrupt, stopping.\n"), std::string::npos) << agent.Stdout();
}

TEST_F(StartTest, AClosedStandardOutputDoesNotKillTheAgent) {
  // The first line goes to a pipe nobody reads; with no token stored the
  // start then ends with its error, not with the pipe signal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string bin = AgentBinary();
  std::vector<std::string> envStrings = MergedEnv(Env());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    ::dup2(fds[1], STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDERR_FILENO);
    const char* argv[] = {bin.c_str(), "start", "--harness", "claude", nullptr};
    ::execve(bin.c_str(), const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
}  // namespace wexlam::testing
