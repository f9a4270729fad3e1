/*
 * Tests ExecRunner::Run, which turns a Request (binary, args, env, dir, stdin, trim flag) into an
 * Outcome holding a result (stdout, stderr, exit code) and an optional error. A runner can be
 * built with its own spawn function, which tests use to count spawns or inject start failures.
 * Start failures come back unchanged. A non-zero or signalled exit is wrapped in a CommandError
 * whose chain also holds an ExitError. Stdin is fed while output is read. Cancellation kills the
 * child's whole process group. "Text file busy" starts are retried, and captured output is capped.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "internal/process/command_error.h"
#include "internal/process/exec_runner_io.h"
#include "internal/process/runner.h"
#include "test_support.h"

namespace wexlam::process {
namespace {

using testing::EventuallyDead;
using testing::ProcessDead;
using testing::TempDir;
using testing::WaitForLine;

// Builds a request that runs the script through sh -c.
Request Sh(std::string script) {
  Request r;
  r.Binary = "sh";
  r.Args = {"-c", std::move(script)};
  return r;
}

// A binary of only whitespace is rejected before the spawn function is ever called.
TEST(ExecRunner, BlankBinaryFailsWithoutStarting) {
  int spawned = 0;
  ExecRunner runner([&](const SpawnOptions& o) {
    ++spawned;
    return ChildProcess::Spawn(o);
  });
  Request r;
  r.Binary = "  ";
  Outcome o = runner.Run(runtime::Background(), r);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "binary cannot be empty");
  EXPECT_EQ(spawned, 0);
}

// TrimStdout strips the trailing newline. Stderr is captured untrimmed either way.
TEST(ExecRunner, CapturesOutputTrimmedOnRequest) {
  struct Case {
    bool trim;
    std::string want;
  };
  for (const Case& c : {Case{true, "x"}, Case{false, "x\n"}}) {
    Request r = Sh("printf 'x\\n'; printf 'err\\n' >&2");
    r.TrimStdout = c.trim;
    Outcome o = ExecRunner().Run(runtime::Background(), r);
    ASSERT_TRUE(o.Ok()) << o.err->Message();
    EXPECT_EQ(o.result.Stdout, c.want);
    EXPECT_EQ(o.result.Stderr, "err\n");
    EXPECT_EQ(o.result.ExitCode, 0);
  }
}

// A fake git, placed in a temp dir put first on PATH, prints GIT_ERR to stderr and exits 2. The
// error message adds the trimmed stderr after a colon only when something is left after trimming,
// while result and CommandError keep the raw text.
TEST(ExecRunner, UnsuccessfulExitIsACommandError) {
  TempDir dir;
  testing::WriteFile(dir.File("git"), "#!/bin/sh\nprintf '%s' \"$GIT_ERR\" >&2\nexit 2\n", true);
  testing::PathPrepend path(dir.Path());
  struct Case {
    std::string stderrText;
    std::string want;
  };
  for (const Case& c : {Case{"  bad\n", "git status failed with exit status 2: bad"},
                        Case{" \n", "git status failed with exit status 2"}}) {
    Request r;
    r.Binary = "git";
    r.Args = {"status"};
    // Env replaces the whole environment (see EnvironmentAndDirectory), yet git is still found, so
    // the binary is looked up through the agent's own PATH.
    r.Env = {"GIT_ERR=" + c.stderrText};
    Outcome o = ExecRunner().Run(runtime::Background(), r);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->Message(), c.want);
    EXPECT_EQ(o.result.ExitCode, 2);
    EXPECT_EQ(o.result.Stderr, c.stderrText);
    const CommandError* ce = runtime::As<CommandError>(*o.err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Binary, "git");
    EXPECT_EQ(ce->Args, std::vector<std::string>{"status"});
    EXPECT_EQ(ce->ExitCode, 2);
    EXPECT_EQ(ce->Stderr, c.stderrText);
    EXPECT_FALSE(ce->BinaryEnvVar.has_value());
    // The exit error beneath it is reachable through the chain.
    const ExitError* ee = runtime::As<ExitError>(*o.err);
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->Message(), "exit status 2");
  }
}

// Death by signal gives ExitCode -1 and keeps the output read so far. It is still a CommandError,
// and its ExitError reads "signal: killed".
TEST(ExecRunner, SignalGivesExitCodeMinusOne) {
  Outcome o = ExecRunner().Run(runtime::Background(), Sh("echo partial; kill -9 $$"));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.result.ExitCode, -1);
  EXPECT_EQ(o.result.Stdout, "partial\n");
  ASSERT_NE(runtime::As<CommandError>(*o.err), nullptr);
  EXPECT_EQ(runtime::As<ExitError>(*o.err)->Message(), "signal: killed");
}

// Start failures are not wrapped in a CommandError and leave ExitCode at 0. A PATH miss, a missing
// absolute path and a bad working directory each give their own message.
TEST(ExecRunner, StartFailuresAreReturnedUnchanged) {
  Request missing;
  missing.Binary = "wexlam-no-such-program";
  Outcome o = ExecRunner().Run(runtime::Background(), missing);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "exec: \"wexlam-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(runtime::As<CommandError>(*o.err), nullptr);
  EXPECT_EQ(o.result.ExitCode, 0);

  Request missingPath;
  missingPath.Binary = "/nonexistent/tool";
  o = ExecRunner().Run(runtime::Background(), missingPath);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "fork/exec /nonexistent/tool: no such file or directory");

  Request badDir = Sh("true");
  badDir.Dir = "/nonexistent-dir";
  o = ExecRunner().Run(runtime::Background(), badDir);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Message(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(ExecRunner, FeedsStdinWhileReadingOutput) {
  // Larger than any pipe buffer in both directions: feeding and reading must
  // happen together or the run deadlocks.
  std::string big(4 << 20, 'a');
  // This puts a newline every 101 bytes across 4 MiB, and cat must echo all of it back byte for
  // byte.
  for (size_t i = 0; i < big.size(); i += 101) big[i] = '\n';
  Request r;
  r.Binary = "cat";
  r.Stdin = big;
  Outcome o = ExecRunner().Run(runtime::Background(), r);
  ASSERT_TRUE(o.Ok()) << o.err->Message();
  EXPECT_EQ(o.result.Stdout, big);
}

TEST(ExecRunner, ChildThatIgnoresStdinStillEnds) {
  // The child exits without reading; the unread input is not an error and
  // does not raise SIGPIPE in the agent.
  Request r = Sh("exit 0");
  // This is 1 MiB of input that the child will never read.
  r.Stdin = std::string(1 << 20, 'x');
  Outcome o = ExecRunner().Run(runtime::Background(), r);
  EXPECT_TRUE(o.Ok()) << o.err->Message();
}

// With no Env, the child inherits the agent's environment. A non-empty Env replaces it entirely,
// so env prints only ONLY=1. Dir sets the child's working directory.
TEST(ExecRunner, EnvironmentAndDirectory) {
  ::setenv("WEXLAM_RUNNER_MARK", "inherited", 1);
  Outcome o = ExecRunner().Run(runtime::Background(), Sh("printf '%s' \"$WEXLAM_RUNNER_MARK\""));
  EXPECT_EQ(o.result.Stdout, "inherited");
  ::unsetenv("WEXLAM_RUNNER_MARK");

  Request r;
  r.Binary = "env";
  r.Env = {"ONLY=1"};
  o = ExecRunner().Run(runtime::Background(), r);
  EXPECT_EQ(o.result.Stdout, "ONLY=1\n");

  TempDir dir;
  Request pwd;
  pwd.Binary = "pwd";
  pwd.Dir = dir.Path();
  pwd.TrimStdout = true;
  o = ExecRunner().Run(runtime::Background(), pwd);
  EXPECT_EQ(o.result.Stdout, dir.Path());
}

// The pipe made here is inherited across exec unless the runner closes it, yet the child's shell
// lists only descriptors 0, 1 and 2. This shows the child gets no other open descriptors from the
// agent.
TEST(ExecRunner, ChildInheritsOnlyItsStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  Outcome o = ExecRunner().Run(runtime::Background(), Sh("ls /proc/$$/fd; true"));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(o.Ok()) << o.err->Message();
  EXPECT_EQ(o.result.Stdout, "0\n1\n2\n");
}

// Once Run returns, the pid can no longer be signalled, which shows the runner reaped its child.
TEST(ExecRunner, ChildIsReaped) {
  Outcome o = ExecRunner().Run(runtime::Background(), Sh("echo $$"));
  ASSERT_TRUE(o.Ok());
  pid_t pid = std::stoi(o.result.Stdout);
  // The runner is the parent: an unreaped child would still be listed.
  EXPECT_TRUE(ProcessDead(pid) && ::kill(pid, 0) != 0);
}

// The leader and its helper both ignore TERM, HUP and INT. Cancelling must still yield a
// CommandError with ExitCode -1, a reaped leader and a dead helper, which only a group-wide kill
// gives.
TEST(ExecRunner, CancellationKillsTheWholeGroup) {
  TempDir dir;
  // The helper ignores the signals a dying parent would pass on and keeps
  // the output pipe open: only killing the group ends it.
  std::string script = "trap '' TERM HUP INT; (trap '' TERM HUP INT; exec sleep 1000) & echo \"$$ $!\" > " +
                       dir.File("pids") + "; wait";
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The canceller waits for the pids file, so cancel() fires only after both processes exist.
  std::jthread canceller([&, &cancel = cancel] {
    WaitForLine(dir.File("pids"));
    cancel();
  });
  Outcome o = ExecRunner().Run(ctx, Sh(script));
  canceller.join();
  std::string line = WaitForLine(dir.File("pids"));
  ASSERT_FALSE(line.empty());
  pid_t leader = std::stoi(line);
  pid_t helper = std::stoi(line.substr(line.find(' ') + 1));

  ASSERT_TRUE(o.err);
  const CommandError* ce = runtime::As<CommandError>(*o.err);
  ASSERT_NE(ce, nullptr) << o.err->Message();
  EXPECT_EQ(o.result.ExitCode, -1);
  EXPECT_TRUE(ProcessDead(leader) && ::kill(leader, 0) != 0) << "leader not reaped";
  EXPECT_TRUE(EventuallyDead(helper)) << "helper survived";
}

// A context that has already ended fails with ErrCanceled before any spawn takes place.
TEST(ExecRunner, EndedContextStartsNothing) {
  int spawned = 0;
  ExecRunner runner([&](const SpawnOptions& o) {
    ++spawned;
    return ChildProcess::Spawn(o);
  });
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  cancel();
  Outcome o = runner.Run(ctx, Sh("true"));
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(runtime::Is(*o.err, runtime::ErrCanceled));
  EXPECT_EQ(spawned, 0);
}

// A spawn failing with ETXTBSY is retried, five calls at most. Four failures then a success run
// normally. Five failures return the last start error with an empty result and ExitCode 0.
TEST(ExecRunner, RetriesTextFileBusy) {
  for (int failures : {4, 5}) {
    int calls = 0;
    ExecRunner runner([&](const SpawnOptions& o) -> runtime::Result<ChildProcess> {
      if (++calls <= failures) return runtime::Fail(runtime::PathError("fork/exec", "/x", ETXTBSY));
      return ChildProcess::Spawn(o);
    });
    Outcome o = runner.Run(runtime::Background(), Sh("echo fifth"));
    EXPECT_EQ(calls, 5);
    if (failures == 4) {
      ASSERT_TRUE(o.Ok()) << o.err->Message();
      EXPECT_EQ(o.result.Stdout, "fifth\n");
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_EQ(o.err->Message(), "fork/exec /x: text file busy");
      EXPECT_EQ(o.result.ExitCode, 0);
      EXPECT_EQ(o.result.Stdout, "");
    }
  }
}

// A descriptor open for writing on the script makes exec fail with ETXTBSY for real, so every
// retry fails while it stays open. After close, the next run succeeds.
TEST(ExecRunner, RealTextFileBusyIsRetriedThenReported) {
  TempDir dir;
  std::string tool = dir.File("tool");
  testing::WriteFile(tool, "#!/bin/sh\necho ok\n", true);
  int writer = ::open(tool.c_str(), O_WRONLY | O_CLOEXEC);  // makes exec fail with ETXTBSY
  ASSERT_GE(writer, 0);
  Request r;
  r.Binary = tool;
  Outcome o = ExecRunner().Run(runtime::Background(), r);
  ::close(writer);
  ASSERT_TRUE(o.err);
  EXPECT_NE(o.err->Message().find("text file busy"), std::string::npos) << o.err->Message();
  o = ExecRunner().Run(runtime::Background(), r);
  EXPECT_TRUE(o.Ok());
  EXPECT_EQ(o.result.Stdout, "ok\n");
}

}  // namespace
}  // namespace wexlam::process

namespace wexlam::process {
namespace {

// Stderr past kMaxCapturedStderr is cut to exactly that many bytes, and the run still succeeds.
// Stdout past kMaxCapturedStdout fails the run and ends the program, with the captured text no
// longer than the cap.
TEST(ExecRunner, OutputIsBounded) {
  // Standard error beyond its bound is dropped and the run goes on.
  const size_t errBytes = kMaxCapturedStderr + 100000;
  Outcome o = ExecRunner().Run(
      runtime::Background(), Sh("head -c " + std::to_string(errBytes) + " /dev/zero >&2; printf done"));
  ASSERT_TRUE(o.Ok()) << o.err->Message();
  EXPECT_EQ(o.result.Stdout, "done");
  EXPECT_EQ(o.result.Stderr.size(), kMaxCapturedStderr);

  // Standard output beyond its bound fails the run and ends the program,
  // even one that would print for ever.
  o = ExecRunner().Run(runtime::Background(), Sh("exec cat /dev/zero"));
  ASSERT_FALSE(o.Ok());
  // The message quotes the binary as given in the request, here sh, not the command run by the
  // script.
  EXPECT_EQ(o.err->Message(), "standard output of \"sh\" exceeds " + std::to_string(kMaxCapturedStdout) + " bytes");
  EXPECT_LE(o.result.Stdout.size(), kMaxCapturedStdout);
}

}  // namespace
}  // namespace wexlam::process
