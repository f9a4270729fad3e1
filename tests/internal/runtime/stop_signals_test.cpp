// Stop signals, each case in a child process of its own (death tests):
// the signal handling is process-wide.
#include "internal/runtime/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/runtime/child_groups.h"
#include "tests/support/address_limit.h"

namespace wexlam::runtime {
namespace {

// No live process has this pid: gone, or a zombie nobody reaped yet.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Blocks for ever the way a prompt waits for its answer.
[[noreturn]] void BlockOnRead() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(3);
  char c;
  for (;;) (void)::read(fds[0], &c, 1);
}

TEST(StopSignalsDeathTest, BeforeRunningASignalEndsTheProcessAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          StopSignals signals([](int s) { std::fprintf(stderr, "forced %s\n", StopSignalName(s)); });
          ::kill(::getpid(), sig);
          BlockOnRead();
        },
        ::testing::KilledBySignal(sig), std::string("forced ") + StopSignalName(sig));
  }
}

TEST(StopSignalsDeathTest, BeforeRunningTheChildGroupsAreKilled) {
  // The child in the dying process writes the pid of its own child, which
  // leads a process group and waits for ever, to this file.
  const std::string pidFile = ::testing::TempDir() + "stop-signals-child-" + std::to_string(::getpid());
  EXPECT_EXIT(
      {
        StopSignals signals;
        const pid_t child = ::fork();
        if (child == 0) {
          ::setpgid(0, 0);
          for (;;) ::pause();
        }
        ::setpgid(child, child);
        RegisterChildGroup(child);
        FILE* f = std::fopen(pidFile.c_str(), "w");
        std::fprintf(f, "%d\n", child);
        std::fclose(f);
        ::kill(::getpid(), SIGTERM);
        BlockOnRead();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  FILE* f = std::fopen(pidFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(f, "%d", &pid), 1);
  std::fclose(f);
  std::remove(pidFile.c_str());
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ProcessGone(pid);
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the child's group outlived the process";
  if (!gone) ::kill(pid, SIGKILL);
}

TEST(StopSignalsDeathTest, RunningHandsTheSignalToWaitAndASecondOneEndsTheProcess) {
  EXPECT_EXIT(
      {
        StopSignals signals([](int) { std::fprintf(stderr, "forced\n"); });
        signals.Running();
        ::kill(::getpid(), SIGTERM);
        if (signals.Wait() != SIGTERM) std::_Exit(4);
        std::fprintf(stderr, "shutting down\n");
        // During the shutdown another signal ends the process.
        ::kill(::getpid(), SIGINT);
        BlockOnRead();
      },
      ::testing::KilledBySignal(SIGINT), "shutting down\nforced");
}

TEST(StopSignalsDeathTest, ASignalBeforeWaitIsKept) {
  EXPECT_EXIT(
      {
        StopSignals signals;
        signals.Running();
        ::kill(::getpid(), SIGINT);
        ::usleep(100000);  // the watcher has queued it by now
        std::_Exit(signals.Wait() == SIGINT ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StopSignalsDeathTest, AWatcherTheSystemRefusesIsAnErrorAndSignalsKeepTheirDefault) {
  if (!testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  // A fresh process: no stack of an ended thread is cached for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!testing::CapAddressSpace(1 << 20)) std::_Exit(3);
        StopSignals signals;
        Status st = signals.Started();
        if (st || st.error().Message().rfind("starting the stop signal watcher: starting a thread: ", 0) != 0) {
          std::_Exit(4);
        }
        ::kill(::getpid(), SIGTERM);
        ::usleep(100000);
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace wexlam::runtime
