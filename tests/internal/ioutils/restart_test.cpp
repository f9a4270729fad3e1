/*
 * Runs copies of the restart probe as child programs and checks their output. The second run must
 * print the same arguments and the variable set before the restart. A replaced executable must
 * start the new file. Each test uses its own copy, so renaming over it leaves the built probe
 * untouched.
 */
#include "internal/ioutils/restart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace wexlam::ioutils {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;
using testing::TempDir;

TEST(RestartProcessTest, RunsAgainWithTheOriginalArgumentsAndCurrentEnvironment) {
  TempDir dir;
  const std::string probe = dir.Join("probe");
  fs::copy_file(RESTART_PROBE_PATH, probe);
  // The padded argument and the empty one must both arrive unchanged in the restarted run.
  auto r = RunProgram({probe, "start", "--harness", " claude ", ""});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, probe + "\nstart\n--harness\n claude \n\nenv=yes\n");
}

TEST(RestartProcessTest, StartsTheNewProgramWhenTheExecutableWasReplaced) {
  TempDir dir;
  const std::string probe = dir.Join("probe");
  fs::copy_file(RESTART_PROBE_PATH, probe);
  const std::string replacement = dir.Join("new-version");
  testing::WriteFile(replacement, "#!/bin/sh\necho \"new program: $*\"\n");
  fs::permissions(replacement, fs::perms::owner_all);
  auto r = RunProgram({probe, "--replace-with", replacement, "x"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The script prints $*, which leaves out the program name, so the output shows the new file ran
  // with the same arguments.
  EXPECT_EQ(r.out, "new program: --replace-with " + replacement + " x\n");
}

}  // namespace
}  // namespace wexlam::ioutils
