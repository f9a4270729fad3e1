/*
 * Drives PromptYesNo with answers written into a pipe and closed, so end of input follows them.
 * CapturingWriter records everything printed, and the number of prompts shown tells how often the
 * question was asked. The cases cover accepted spellings, the default on a blank line, at end of
 * input or on a read error, and asking again after an unknown answer. They also check that reading
 * stops at the end of the answer line. IsTerminal is checked on a pipe, an invalid descriptor and,
 * where one can be opened, a pseudo-terminal.
 */
#include "internal/ioutils/prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace wexlam::ioutils {
namespace {

// Collects the text of each Print call in order, so a test can compare all the prompts at once.
class CapturingWriter final : public OutputWriter {
 public:
  void Print(std::string_view text) override { text_.append(text); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Answers the prompt with `input` (then end of input) and returns the answer
// and everything printed.
std::pair<bool, std::string> ask(const std::string& input, bool defaultYes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The whole input is written before the read end is used, and closing the write end next gives
  // end of input right after it.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  CapturingWriter out;
  bool answer = PromptYesNo("Update now?", defaultYes, fds[0], out);
  ::close(fds[0]);
  return {answer, out.Text()};
}

TEST(PromptYesNoTest, Answers) {
  struct Case {
    std::string input;
    bool defaultYes;
    bool want;
    // How many times the prompt text is expected to be printed, one for each time the question was
    // asked.
    int prompts;
  };
  const Case cases[] = {
      {"y\n", false, true, 1},
      {"YES\n", false, true, 1},
      {"  yes \r\n", false, true, 1},
      {"n\n", true, false, 1},
      {"No\n", true, false, 1},
      {"\n", true, true, 1},
      {"\n", false, false, 1},
      {"   \n", false, false, 1},
      // Anything else asks again.
      {"maybe\nyep\nn\n", true, false, 3},
      {"ja\ny\n", false, true, 2},
      // End of input (also after unanswered questions) gives the default.
      {"", true, true, 1},
      {"", false, false, 1},
      {"what\n", false, false, 2},
      // A last line without a line break counts as the end of input.
      {"n", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + ::testing::PrintToString(c.input));
    auto [answer, printed] = ask(c.input, c.defaultYes);
    EXPECT_EQ(answer, c.want);
    // The capital letter marks the default answer.
    std::string prompt = c.defaultYes ? "Update now? [Y/n]: " : "Update now? [y/N]: ";
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += prompt;
    EXPECT_EQ(printed, expected);
  }
}

TEST(PromptYesNoTest, ReadErrorGivesTheDefault) {
  CapturingWriter out;
  // A write-only descriptor cannot be read.
  int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  // A read error gives the default without asking again, whichever default is passed.
  EXPECT_TRUE(PromptYesNo("Go?", true, fd, out));
  EXPECT_FALSE(PromptYesNo("Go?", false, fd, out));
  ::close(fd);
}

TEST(PromptYesNoTest, ReadsOnlyItsOwnLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "y\nrest";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  CapturingWriter out;
  EXPECT_TRUE(PromptYesNo("Go?", false, fds[0], out));
  char buf[8];
  // Exactly the four bytes after the answer line are still in the pipe, so PromptYesNo read
  // nothing past its own line.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "rest");
  ::close(fds[0]);
}

TEST(IsTerminalTest, PipesAndFilesAreNotTerminals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(IsTerminal(-1));
  // The master side of a pseudo-terminal counts as a terminal. The check is skipped where none can
  // be opened.
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (pty >= 0) {
    EXPECT_TRUE(IsTerminal(pty));
    ::close(pty);
  }
}

}  // namespace
}  // namespace wexlam::ioutils
