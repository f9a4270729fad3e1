// Child processes of the tests end with their owner: at the end of the
// owner's scope (also after a failed assertion), and when the owning test
// binary itself dies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace wexlam::testing {
namespace {

// Running, not ended (a zombie that nobody has reaped yet has ended).
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

TEST(ChildProcessTest, EndsWithItsOwnersScope) {
  TempDir dir;
  pid_t pid = -1;
  {
    ChildProcess child = Spawn({FindProgram("sleep"), "60"}, {}, dir.path());
    ASSERT_GT(child.pid, 0);
    pid = child.pid;
    ASSERT_TRUE(Alive(pid));
    ChildProcess moved = std::move(child);  // the new owner ends it
    EXPECT_EQ(child.pid, -1);
  }
  // Reaped by the destructor, so the pid no longer names a process.
  EXPECT_FALSE(Alive(pid));
}

TEST(ChildProcessTest, EndsWhenTheOwningProcessDies) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string sleepPath = FindProgram("sleep");
  const pid_t owner = ::fork();
  if (owner == 0) {
    // The owner: starts a child, says its pid, and waits to be killed.
    ChildProcess child = Spawn({sleepPath, "60"}, {}, dir.path());
    const pid_t pid = child.pid;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t pid = -1;
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Alive(pid));
  // Killed outright: no destructor runs in the owner.
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // The kernel kills the orphan.
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  if (Alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace wexlam::testing
