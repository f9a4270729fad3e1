/*
 * Checks how the console writers hand their text to a descriptor. PacketCapture hands the writer
 * one end of a sequenced-packet socket pair and reads the other, so each write call arrives as one
 * packet. Comparing the packet list shows how many write calls each Print or Error call made and
 * exactly what bytes each one carried. The Fatal forms are run in child processes, either by a
 * death test or by a fork with pipes, because they end the process with status 1.
 */
#include "internal/ioutils/console.h"

#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "test_util.h"

namespace wexlam::ioutils {
namespace {

// A packet socket keeps the boundaries of each write(2), so the test sees
// exactly how a message was handed to the stream.
class PacketCapture {
 public:
  // fds_[1] goes to the writer under test and fds_[0] is read back by Packets.
  PacketCapture() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  ~PacketCapture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int WriteFd() const { return fds_[1]; }
  // Every packet written so far, one entry per write call.
  std::vector<std::string> Packets() {
    ::shutdown(fds_[1], SHUT_WR);
    // Packets first shuts down the writing side, so recv returns 0 once the queued packets are
    // drained and the loop ends instead of blocking on an empty socket.
    std::vector<std::string> packets;
    // A packet longer than this buffer would be cut short by recv on a packet socket; every
    // message in these tests is far shorter.
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fds_[0], buf, sizeof buf, 0);
      if (n <= 0) return packets;
      packets.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OutputWriterTest, EachCallIsOneWriteWithTheExpectedBytes) {
  PacketCapture cap;
  OutputWriterPtr out = NewOutputWriter(cap.WriteFd());
  out->Print("no newline");
  out->Println("line");
  out->Printf("port {} on {}\n", 17080, "localhost");
  // The expected list has only three entries, so an empty Print must make no write call at all.
  out->Print("");
  EXPECT_EQ(cap.Packets(),
            (std::vector<std::string>{"no newline", "line\n", "port 17080 on localhost\n"}));
}

TEST(ErrorWriterTest, PrefixesErrorAndWritesEachMessageOnce) {
  PacketCapture cap;
  ErrorWriterPtr err = NewErrorWriter(cap.WriteFd());
  err->Error("plain");
  err->Errorln("with break");
  // Errorf adds "Error: " but no line break, unlike Errorln.
  err->Errorf("code {}: {}", 7, "bad");
  EXPECT_EQ(cap.Packets(),
            (std::vector<std::string>{"Error: plain", "Error: with break\n", "Error: code 7: bad"}));
}

TEST(ErrorWriterDeathTest, FatalFormsPrintAndExitWithStatusOne) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewStderrWriter()->Fatal("not logged in"), ::testing::ExitedWithCode(1),
              "^Error: not logged in$");
  EXPECT_EXIT(NewStderrWriter()->Fatalf("server stopped: {}", "boom"),
              ::testing::ExitedWithCode(1), "^Error: server stopped: boom$");
  // Fatalln keeps its trailing line break, which the pattern matches before the end anchor.
  EXPECT_EXIT(NewStderrWriter()->Fatalln("gone"), ::testing::ExitedWithCode(1),
              "^Error: gone\n$");
}

TEST(ErrorWriterTest, FatalFlushesBufferedStandardOutputBeforeExiting) {
  int outPipe[2], errPipe[2];
  ASSERT_EQ(::pipe(outPipe), 0);
  ASSERT_EQ(::pipe(errPipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child takes this branch, and Fatal never returns, so the child never reaches the
  // parent's checks below.
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // Standard output on a pipe is fully buffered: this stays in the buffer.
    std::fputs("pending progress", stdout);
    NewErrorWriter(errPipe[1])->Fatal("stop");
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent has closed its copies of the write ends, so both pipes reach end of input only once
  // the child has exited. Seeing the pending text there shows that Fatal flushed standard output
  // before exiting.
  EXPECT_EQ(testing::ReadAll(outPipe[0]), "pending progress");
  EXPECT_EQ(testing::ReadAll(errPipe[0]), "Error: stop");
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace wexlam::ioutils
