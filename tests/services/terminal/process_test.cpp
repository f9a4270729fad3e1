/*
 * Tests the terminal process layer against real shells: shell choice from a SHELL value, the TERM
 * and COLORTERM defaults, working-directory lookup through /proc, and tab and session IDs. A
 * parameterized fixture runs each PTY test under bash and sh, skipping any that is not installed,
 * and points SHELL at it. Each test starts a process, attaches an OutputCollector so shell output
 * is drained on its own thread, drives the shell with Write, then reads the results with Wait and
 * Close. Exit codes, context timeouts, resizing and write atomicity are checked through what the
 * shell prints and through /proc.
 */
#include "services/terminal/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/config/storage/test_env.h"
#include "tests/services/terminal/shell_test_support.h"

namespace wexlam::terminal {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::OutputCollector;

TEST(ResolveUnixShell, TakesTheFirstExistingCandidate) {
  EXPECT_EQ(ResolveUnixShellFrom("/bin/sh").program, "/bin/sh");
  // Surrounding whitespace and the trailing newline are trimmed before the path is checked.
  EXPECT_EQ(ResolveUnixShellFrom("  /bin/sh \n").program, "/bin/sh");
  // An absent, blank or nonexistent SHELL falls back to bash if it is present and to sh if not,
  // always run with -i.
  const std::string fallback = std::filesystem::exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  for (const auto& env : {std::optional<std::string>(), std::optional<std::string>("  "),
                          std::optional<std::string>("/no/such/shell")}) {
    ShellCommand c = ResolveUnixShellFrom(env);
    EXPECT_EQ(c.program, fallback);
    EXPECT_EQ(c.args, std::vector<std::string>{"-i"});
  }
}

TEST(NormalizeTerminalEnv, AddsOnlyMissingTerminalEntries) {
  // Missing entries are appended at the end, and entries already present keep their values, so
  // TERM=screen and COLORTERM=no survive.
  EXPECT_EQ(NormalizeTerminalEnv({"A=1", "TERM=screen"}),
            (std::vector<std::string>{"A=1", "TERM=screen", "COLORTERM=truecolor"}));
  EXPECT_EQ(NormalizeTerminalEnv({"COLORTERM=no", "TERM=dumb"}),
            (std::vector<std::string>{"COLORTERM=no", "TERM=dumb"}));
  // Keys are matched in full, so XTERM=1 does not count as a TERM entry.
  EXPECT_EQ(NormalizeTerminalEnv({"XTERM=1"}),
            (std::vector<std::string>{"XTERM=1", "TERM=xterm-256color", "COLORTERM=truecolor"}));
}

TEST(CurrentProcessWorkingDirectory, ReadsProcOrGivesEmpty) {
  // A PID of zero or below gives an empty string rather than a /proc lookup.
  EXPECT_EQ(CurrentProcessWorkingDirectory(0), "");
  EXPECT_EQ(CurrentProcessWorkingDirectory(-5), "");
  EXPECT_EQ(CurrentProcessWorkingDirectory(::getpid()), std::filesystem::current_path().string());
}

TEST(TerminalIDs, HaveTheirPrefixesAndDiffer) {
  std::string a = NewTerminalTabID();
  std::string b = NewTerminalSessionID();
  EXPECT_TRUE(a.starts_with("terminal-")) << a;
  EXPECT_TRUE(b.starts_with("terminal-session-")) << b;
  // The suffixes after the prefixes are compared: 9 characters for "terminal-" and 17 for
  // "terminal-session-".
  EXPECT_NE(a.substr(9), b.substr(17));
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp,
// session, tty_nr.
struct ProcStat {
  long pgrp = 0, session = 0, ttyNr = 0;
};
ProcStat ReadProcStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  // The name field can hold spaces or ')', so parsing starts after the last ')', and +2 skips both
  // it and the following space.
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  char state;
  long ppid;
  ProcStat st;
  rest >> state >> ppid >> st.pgrp >> st.session >> st.ttyNr;
  return st;
}

class ShellTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // ScopedEnv sets SHELL so that StartTerminalProcess resolves to this parameter.
    if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    shell_ = std::make_unique<testenv::ScopedEnv>("SHELL", GetParam());
  }
  testenv::IsolatedHome home_;
  std::unique_ptr<testenv::ScopedEnv> shell_;
};

TEST_P(ShellTest, RunsAsSessionLeaderOnItsTerminalWithTheGivenSizeAndDirectory) {
  auto proc = StartTerminalProcess(home_.Root(), 120, 33);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  OutputCollector out(*proc);
  const int pid = (*proc)->PID();
  ASSERT_GT(pid, 0);
  ProcStat st = ReadProcStat(pid);
  // A session leader has session and process group IDs equal to its own PID, and a nonzero tty_nr
  // means it has a controlling terminal.
  EXPECT_EQ(st.session, pid);
  EXPECT_EQ(st.pgrp, pid);
  EXPECT_NE(st.ttyNr, 0);
  EXPECT_EQ(CurrentProcessWorkingDirectory(pid), home_.Root());

  // Markers are written as arithmetic such as $((40+2)), so the echoed command line never contains
  // "done42" and only the shell's own output can match.
  ASSERT_TRUE((*proc)->Write("stty size; echo TERM=$TERM; echo done$((40+2))\n").has_value());
  ASSERT_TRUE(out.WaitFor("done42")) << out.Text();
  // stty size prints rows then columns, so a 120x33 start shows "33 120".
  EXPECT_NE(out.Text().find("33 120"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("TERM="), std::string::npos);

  ASSERT_TRUE((*proc)->Resize(100, 40).has_value());
  ASSERT_TRUE((*proc)->Write("stty size; echo resized$((1+1))\n").has_value());
  ASSERT_TRUE(out.WaitFor("resized2")) << out.Text();
  EXPECT_NE(out.Text().find("40 100"), std::string::npos) << out.Text();

  ASSERT_TRUE((*proc)->Write("cd / && echo moved$((2+2))\n").has_value());
  ASSERT_TRUE(out.WaitFor("moved4"));
  // The directory is polled until it changes rather than read once.
  EXPECT_TRUE(Eventually([&] { return CurrentProcessWorkingDirectory(pid) == "/"; }));

  ASSERT_TRUE((*proc)->Close().has_value());
  WaitResult r = (*proc)->Wait(runtime::Background());
  // After Close the shell ends by signal, which Wait reports as -1, as in the kill -9 case below.
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(out.WaitEnded());
  // kill with signal 0 fails once the process no longer exists.
  EXPECT_NE(::kill(pid, 0), 0) << "the shell survived Close";
}

TEST_P(ShellTest, WaitReportsExitStatusesAndSignals) {
  struct Case {
    const char* input;
    int32_t code;
  };
  for (const Case& c : {Case{"exit 3\n", 3}, Case{"exit 0\n", 0}, Case{"kill -9 $$\n", -1}}) {
    SCOPED_TRACE(c.input);
    auto proc = StartTerminalProcess(home_.Root(), 80, 24);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    OutputCollector out(*proc);
    ASSERT_TRUE((*proc)->Write(c.input).has_value());
    WaitResult r = (*proc)->Wait(runtime::Background());
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_FALSE(r.err.has_value());
    (*proc)->Close();
  }
}

TEST_P(ShellTest, WaitGivesUpWhenItsContextEnds) {
  auto proc = StartTerminalProcess(home_.Root(), 80, 24);
  ASSERT_TRUE(proc.has_value());
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 50ms);
  WaitResult r = (*proc)->Wait(ctx);
  // When the 50 ms timeout ends the wait, it gives up with code 130 and an error while the shell
  // is still running.
  EXPECT_EQ(r.exitCode, 130);
  ASSERT_TRUE(r.err.has_value());
  (*proc)->Close();
}

// Two writers at once: each write's bytes reach the shell together. The
// shell copies exactly what it receives into a file (raw mode, no echo).
TEST_P(ShellTest, ConcurrentWritesDoNotInterleave) {
  auto proc = StartTerminalProcess(home_.Root(), 80, 24);
  ASSERT_TRUE(proc.has_value());
  OutputCollector out(*proc);
  constexpr size_t kChunk = 3000;
  constexpr int kPerWriter = 10;
  const std::string file = home_.Root() + "/got";
  ASSERT_TRUE((*proc)
                  ->Write("stty raw -echo; echo ready$((5+5)); head -c " + std::to_string(2 * kChunk * kPerWriter) +
                          " > " + file + "; stty sane; echo copied$((3+4))\n")
                  .has_value());
  ASSERT_TRUE(out.WaitFor("ready10")) << out.Text();
  auto writer = [&](char c) {
    for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE((*proc)->Write(std::string(kChunk, c)).has_value());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(out.WaitFor("copied7", 20s)) << out.Text();
  std::string got = testenv::Slurp(file).value_or("");
  ASSERT_EQ(got.size(), 2 * kChunk * kPerWriter);
  // Each 3000-byte block is checked at a multiple of kChunk and must hold one letter only, which
  // holds only if every Write lands whole.
  for (size_t i = 0; i < got.size(); i += kChunk) {
    EXPECT_EQ(got.substr(i, kChunk), std::string(kChunk, got[i])) << "interleaved at " << i;
  }
  (*proc)->Close();
}

// Test names cannot contain '/', so each shell path is mapped to a short name.
INSTANTIATE_TEST_SUITE_P(RealShells, ShellTest, ::testing::Values("/bin/bash", "/bin/sh"),
                         [](const auto& info) { return info.param == "/bin/bash" ? "bash" : "sh"; });

TEST(StartTerminalProcess, FailsForAMissingDirectoryLeavingNothingOpen) {
  // Open descriptors are counted before and after, so a failed start must not leak its PTY or pipe
  // descriptors.
  auto before = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  auto proc = StartTerminalProcess("/no/such/dir", 80, 24);
  ASSERT_FALSE(proc.has_value());
  EXPECT_NE(proc.error().Message().find("/no/such/dir"), std::string::npos) << proc.error().Message();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}), before);
}

}  // namespace
}  // namespace wexlam::terminal
