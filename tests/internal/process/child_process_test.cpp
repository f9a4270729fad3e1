#include "internal/process/child_process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/ioutils/console.h"
#include "internal/runtime/child_groups.h"
#include "test_support.h"

namespace wexlam::process {
namespace {

using testing::EventuallyDead;

// Reads one line from fd (blocking).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Starts `sh -c script` with its output piped; the script prints the pid of
// a helper it started in the background.
struct Started {
  ChildProcess child;
  pid_t helper;
  runtime::UniqueFd out;
};

Started StartWithHelper(const std::string& script) {
  SpawnOptions o;
  o.binary = "sh";
  o.args = {"-c", script};
  o.pipeStdout = true;
  auto child = ChildProcess::Spawn(o);
  EXPECT_TRUE(child.has_value());
  runtime::UniqueFd out = child->TakeStdout();
  pid_t helper = std::stoi(ReadLine(out.Get()));
  return Started{std::move(*child), helper, std::move(out)};
}

// A helper that ignores the signals its dying parent could pass on.
const std::string kStubbornHelper = "(trap '' TERM HUP INT; exec sleep 1000) & echo $!; ";

TEST(ChildProcess, LeadsItsOwnProcessGroup) {
  SpawnOptions o;
  o.binary = "sleep";
  o.args = {"1000"};
  auto child = ChildProcess::Spawn(o);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());
  EXPECT_NE(::getpgid(child->Pid()), ::getpgrp());
}

TEST(ChildProcess, DestructionEndsTheGroupAndReaps) {
  pid_t leader, helper;
  {
    Started s = StartWithHelper(kStubbornHelper + "wait");
    leader = s.child.Pid();
    helper = s.helper;
  }
  EXPECT_TRUE(testing::ProcessDead(leader) && ::kill(leader, 0) != 0);
  EXPECT_TRUE(EventuallyDead(helper));
}

TEST(ChildProcess, WaitEndsHelpersLeftBehindByTheLeader) {
  Started s = StartWithHelper(kStubbornHelper + "exit 3");
  ExitStatus st = s.child.Wait();
  EXPECT_EQ(st.code, 3);
  EXPECT_TRUE(EventuallyDead(s.helper));
  // The output pipe is no longer held open by the helper.
  char c;
  EXPECT_EQ(::read(s.out.Get(), &c, 1), 0);
  // Waiting again gives the same status.
  EXPECT_EQ(s.child.Wait().code, 3);
}

TEST(ChildProcess, TerminateEscalatesToKill) {
  Started s = StartWithHelper("trap '' TERM; " + kStubbornHelper + "wait");
  ExitStatus st = s.child.Terminate(std::chrono::milliseconds(100));
  EXPECT_EQ(st.code, -1);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(EventuallyDead(s.helper));
}

TEST(ChildProcess, TerminateEndsAPoliteChildWithSigterm) {
  SpawnOptions o;
  o.binary = "sleep";
  o.args = {"1000"};
  auto child = ChildProcess::Spawn(o);
  ASSERT_TRUE(child.has_value());
  ExitStatus st = child->Terminate(std::chrono::seconds(30));
  EXPECT_EQ(st.signal, SIGTERM);
}

TEST(ChildProcess, KillOnDoneEndsTheGroupWhenTheContextEnds) {
  Started s = StartWithHelper(kStubbornHelper + "wait");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::DoneCallback cb = s.child.KillOnDone(ctx);
  EXPECT_FALSE(s.child.WaitFor(std::chrono::milliseconds(20)).has_value());
  cancel();
  ExitStatus st = s.child.Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(EventuallyDead(s.helper));
}

TEST(ChildProcess, FatalExitKillsTheGroupsOfRunningChildren) {
  // The dying process (a fork of this test) writes the pid of its child's
  // helper here; that helper ignores the signals a dying parent passes on.
  testing::TempDir dir;
  const std::string pidFile = dir.File("helper");
  EXPECT_EXIT(
      {
        Started s = StartWithHelper(kStubbornHelper + "wait");
        testing::WriteFile(pidFile, std::to_string(s.helper) + "\n");
        ioutils::NewErrorWriter(STDERR_FILENO)->Fatal("boom\n");
      },
      ::testing::ExitedWithCode(1), "Error: boom");
  const std::string helper = testing::WaitForLine(pidFile);
  ASSERT_FALSE(helper.empty());
  const pid_t pid = std::stoi(helper);
  const bool dead = EventuallyDead(pid);
  EXPECT_TRUE(dead) << "a harness helper outlived the agent";
  if (!dead) ::kill(pid, SIGKILL);
}

TEST(ChildProcess, KillChildGroupsEndsEveryRunningGroup) {
  Started a = StartWithHelper(kStubbornHelper + "wait");
  Started b = StartWithHelper(kStubbornHelper + "wait");
  runtime::KillChildGroups();
  EXPECT_EQ(a.child.Wait().signal, SIGKILL);
  EXPECT_EQ(b.child.Wait().signal, SIGKILL);
  EXPECT_TRUE(EventuallyDead(a.helper));
  EXPECT_TRUE(EventuallyDead(b.helper));
}

TEST(ChildProcess, StartsWithDefaultSignalState) {
  // The agent may block or ignore signals; its children must not inherit that.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  struct sigaction ign{}, oldAction{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ign, &oldAction);

  SpawnOptions o;
  o.binary = "grep";
  o.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  o.pipeStdout = true;
  auto child = ChildProcess::Spawn(o);

  ::sigaction(SIGUSR2, &oldAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child.has_value());
  runtime::UniqueFd out = child->TakeStdout();
  std::string blk = ReadLine(out.Get());
  std::string ign2 = ReadLine(out.Get());
  // Signals 1-31 only: glibc's posix_spawn leaves its two internal
  // real-time signals (32, 33) ignored, which no program relies on.
  auto standardSignals = [](const std::string& line) {
    return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7fffffffULL;
  };
  ASSERT_EQ(blk.rfind("SigBlk:", 0), 0u);
  ASSERT_EQ(ign2.rfind("SigIgn:", 0), 0u);
  EXPECT_EQ(standardSignals(blk), 0u) << blk;
  EXPECT_EQ(standardSignals(ign2), 0u) << ign2;
  EXPECT_TRUE(child->Wait().Success());
}

TEST(ChildProcess, UnpipedStreamsReadNullDevice) {
  SpawnOptions o;
  o.binary = "sh";
  o.args = {"-c", "read x; test -z \"$x\""};
  auto child = ChildProcess::Spawn(o);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->Wait().Success());
}

}  // namespace
}  // namespace wexlam::process
