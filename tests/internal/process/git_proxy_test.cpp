/*
 * Checks that GitProxy runs whatever `git` comes first on PATH inside the given root with the
 * given arguments, feeds it standard input, and stops it at a time limit. The fixture writes an
 * executable shell script into a temporary bin directory and prepends that directory to PATH, so
 * these tests never run a real git.
 */
#include "internal/process/git_proxy.h"

#include <gtest/gtest.h>

#include "internal/process/command_error.h"
#include "test_support.h"

namespace wexlam::process {
namespace {

// A stand-in `git` found through PATH: echoes its directory, arguments and
// input, or hangs when asked to.
class FakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(bin_.File("git"),
                       "#!/bin/sh\n"
                       "if [ \"$1\" = hang ]; then exec sleep 1000; fi\n"
                       "pwd; echo \"$@\"; cat\n",
                       true);
    path_ = std::make_unique<testing::PathPrepend>(bin_.Path());
  }
  testing::TempDir bin_;
  testing::TempDir repo_;
  std::unique_ptr<testing::PathPrepend> path_;
  GitProxy git_{std::make_shared<ExecRunner>()};
};

TEST_F(FakeGit, RunsGitInTheRootWithArguments) {
  Outcome o = git_.Run(repo_.Path(), std::chrono::seconds(30), {"status", "--porcelain"});
  ASSERT_TRUE(o.Ok()) << o.err->Message();
  // The script prints pwd, then its arguments, then copies its input. Nothing follows the argument
  // line, so Run gives git empty input and cat does not wait.
  EXPECT_EQ(o.result.Stdout, repo_.Path() + "\nstatus --porcelain\n");
}

TEST_F(FakeGit, FeedsStdin) {
  Outcome o = git_.RunWithStdin(repo_.Path(), std::chrono::seconds(30), "patch text\n", {"apply"});
  ASSERT_TRUE(o.Ok()) << o.err->Message();
  EXPECT_EQ(o.result.Stdout, repo_.Path() + "\napply\npatch text\n");
}

TEST_F(FakeGit, TimeLimitKillsGit) {
  Outcome o = git_.Run(repo_.Path(), std::chrono::milliseconds(100), {"hang"});
  ASSERT_TRUE(o.err);
  ASSERT_NE(runtime::As<CommandError>(*o.err), nullptr) << o.err->Message();
  // When the time limit kills git it has no exit status of its own, so the result reports -1.
  EXPECT_EQ(o.result.ExitCode, -1);
}

}  // namespace
}  // namespace wexlam::process
