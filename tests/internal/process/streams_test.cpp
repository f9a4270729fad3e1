/*
 * Exercises the pipe stream wrappers over real pipes. PipeReader reads until end of stream and can
 * be released from another thread by Interrupt. TeeReader hands each chunk it reads to a callback.
 * PipeWriter returns errors for a gone reader, its own time limit, a context deadline and a Close,
 * instead of failing silently or blocking. A stuck write is made by writing 1 MiB to a pipe that
 * nobody reads.
 */
#include "internal/process/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace wexlam::process {
namespace {

struct PipePair {
  runtime::UniqueFd read, write;
};

PipePair MakePipe() {
  int fds[2];
  // O_CLOEXEC keeps child processes started during the test from inheriting these descriptors.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {runtime::UniqueFd(fds[0]), runtime::UniqueFd(fds[1])};
}

TEST(PipeReader, ReadsDataThenEndOfStream) {
  PipePair p = MakePipe();
  PipeReader reader(std::move(p.read));
  ASSERT_EQ(::write(p.write.Get(), "abc", 3), 3);
  // Closing the only write end is what lets the second Read return 0, the end-of-stream mark.
  p.write.Reset();
  char buf[16];
  auto n = reader.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "abc");
  n = reader.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(PipeReader, InterruptReleasesABlockedRead) {
  PipePair p = MakePipe();  // the write end stays open: Read would block
  PipeReader reader(std::move(p.read));
  // Starts as a value, so the assertion below passes only if Read returned an error.
  runtime::Result<size_t> got = 0;
  std::jthread t([&] {
    char buf[16];
    got = reader.Read(buf);
  });
  // Gives the thread time to enter Read, so Interrupt releases a call that is already blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reader.Interrupt();
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(runtime::Is(got.error(), ErrClosedPipe));
}

TEST(TeeReader, CopiesWhatIsRead) {
  PipePair p = MakePipe();
  std::string seen;
  TeeReader tee(std::make_unique<PipeReader>(std::move(p.read)), [&](std::string_view s) { seen += s; });
  ASSERT_EQ(::write(p.write.Get(), "line\n", 5), 5);
  char buf[16];
  auto n = tee.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buf, *n), "line\n");
  EXPECT_EQ(seen, "line\n");
}

TEST(PipeWriter, PeerGoneIsAnErrorNotASignal) {
  PipePair p = MakePipe();
  PipeWriter writer(std::move(p.write));
  // With no read end left, the write would normally raise SIGPIPE. The writer has to report EPIPE
  // as an error instead.
  p.read.Reset();
  auto st = writer.Write(runtime::Background(), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::IsErrno(st.error(), EPIPE)) << st.error().Message();
}

// A peer that never reads: the pipe fills and the write has to wait.
const std::string kMoreThanAPipe(1 << 20, 'x');

TEST(PipeWriter, TimeLimitEndsAStuckWriteAndTheWriter) {
  PipePair p = MakePipe();
  PipeWriter writer(std::move(p.write), std::chrono::milliseconds(50));
  auto st = writer.Write(runtime::Background(), kMoreThanAPipe);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), ErrWriteTimeout));
  // A timeout also closes the writer, so even a one-byte write now fails with ErrClosedPipe.
  st = writer.Write(runtime::Background(), "y");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), ErrClosedPipe));
}

TEST(PipeWriter, ContextEndReleasesAStuckWrite) {
  PipePair p = MakePipe();
  PipeWriter writer(std::move(p.write));
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(50));
  auto st = writer.Write(ctx, kMoreThanAPipe);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), runtime::ErrDeadlineExceeded));
}

TEST(PipeWriter, CloseReleasesAStuckWrite) {
  PipePair p = MakePipe();
  PipeWriter writer(std::move(p.write));
  runtime::Status st;
  std::jthread t([&] { st = writer.Write(runtime::Background(), kMoreThanAPipe); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Close runs from this thread while Write is blocked in the other. The first Close succeeds and
  // the second one, below, reports an error.
  EXPECT_TRUE(writer.Close().has_value());
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), ErrClosedPipe));
  // The read end sees the end of the stream once the data is consumed.
  EXPECT_FALSE(writer.Close().has_value());
}

}  // namespace
}  // namespace wexlam::process
