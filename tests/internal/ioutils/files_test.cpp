/*
 * Exercises the file helpers inside a fresh temporary directory per test. Each test checks the
 * resulting contents, the permission bits read back with modeOf, and the directory listing, which
 * shows that no temporary file is left behind. WriteFileAtomic sets the requested mode exactly and
 * creates missing parents. ReplaceFile keeps the mode and owner of an existing file, writes
 * through a symbolic link, and refuses anything other than a regular file. Failures are checked by
 * their exact error messages, which name the failing operation and the path.
 */
#include "internal/ioutils/files.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/ioutils/file_lock.h"
#include "internal/ioutils/http_header.h"
#include "test_util.h"
#include "tests/support/file_size_limit.h"

namespace wexlam::ioutils {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps only the permission bits, including setuid, setgid and sticky, and drops the file type
// bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for the scope of a test.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores. The mask applies to the whole
  // process while it is set.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomicTest, BlankPathWritesNothing) {
  TempDir dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path();
  // The test works in the temporary directory, so any file created under a relative blank name
  // would show up in the listing.
  std::filesystem::current_path(dir.Path());
  auto st = WriteFileAtomic(" \t ", "data", 0644);
  // The error_code overload is used so that failing to return to the old directory does not throw
  // before the checks run.
  std::filesystem::current_path(cwd, ec);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(ListDir(dir.Path()).empty());
}

TEST(WriteFileAtomicTest, CreatesParentsWritesAndAppliesExactPermissions) {
  TempDir dir;
  // With mask 077, a file mode of exactly 0644 shows that the umask was bypassed. The parents get
  // 0755 & ~077 = 0700.
  ScopedUmask mask(077);
  const std::string path = dir.Join("a/b/state.json");
  // The spaces and the newline around the path are trimmed, so the file lands at the plain path.
  auto st = WriteFileAtomic("  " + path + "\n", "{\"x\":1}", 0644);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadFile(path), "{\"x\":1}");
  // Not masked by the umask.
  EXPECT_EQ(modeOf(path), 0644u);
  // Parents get 0755 less the umask.
  EXPECT_EQ(modeOf(dir.Join("a/b")), 0700u);
  // Only the target name is listed, so the temporary file was renamed away rather than left beside
  // it.
  EXPECT_THAT(ListDir(dir.Join("a/b")), ElementsAre("state.json"));
}

TEST(WriteFileAtomicTest, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.Join("chat.json");
  WriteFile(path, "old contents that are longer");
  ::chmod(path.c_str(), 0644);
  // The old file was 0644 and ends as 0600: WriteFileAtomic applies the mode it is given, unlike
  // ReplaceFile. The shorter new contents show that nothing of the old tail remains.
  auto st = WriteFileAtomic(path, "new", 0600);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(ListDir(dir.Path()), ElementsAre("chat.json"));
}

TEST(WriteFileAtomicTest, FailedRenameLeavesNoTempFileAndTargetUntouched) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  const std::string target = dir.Join("target");
  ASSERT_TRUE(std::filesystem::create_directory(target));
  WriteFile(target + "/keep", "kept");
  // The write succeeds, but the final rename over the directory fails, and the message names that
  // step.
  auto st = WriteFileAtomic(target, "data", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("rename "));
  EXPECT_THAT(ListDir(dir.Path()), ElementsAre("target"));
  EXPECT_THAT(ListDir(target), ElementsAre("keep"));
  EXPECT_EQ(ReadFile(target + "/keep"), "kept");
}

TEST(WriteFileAtomicTest, ParentThatIsAFileFails) {
  TempDir dir;
  WriteFile(dir.Join("plain"), "x");
  // Creating parents stops at "plain" because it is a regular file, and the error names that
  // component.
  auto st = WriteFileAtomic(dir.Join("plain/sub/file"), "data", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("mkdir " + dir.Join("plain")));
  EXPECT_EQ(ReadFile(dir.Join("plain")), "x");
}

TEST(WriteFileAtomicTest, RelativePathInCurrentDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  // A name with no directory part uses the current directory as its parent.
  auto st = WriteFileAtomic("local.txt", "here", 0640);
  std::error_code ec;
  std::filesystem::current_path(cwd, ec);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadFile(dir.Join("local.txt")), "here");
  EXPECT_EQ(modeOf(dir.Join("local.txt")), 0640u);
}

TEST(ReplaceFileTest, NewFileGetsPermLessUmaskAndNothingElseIsLeft) {
  TempDir dir;
  ScopedUmask mask(027);
  ASSERT_TRUE(ReplaceFile(dir.Join("new.txt"), "fresh", 0644).has_value());
  EXPECT_EQ(ReadFile(dir.Join("new.txt")), "fresh");
  // A new file gets 0644 & ~027 = 0640, because here the umask is applied.
  EXPECT_EQ(modeOf(dir.Join("new.txt")), 0640u);
  EXPECT_THAT(ListDir(dir.Path()), ElementsAre("new.txt"));
  // No parent is created.
  auto st = ReplaceFile(dir.Join("missing/x.txt"), "x", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "open " + dir.Join("missing/x.txt") + ": no such file or directory");
}

TEST(ReplaceFileTest, ExistingFileKeepsModeAndOwnerAndALinkStaysALink) {
  TempDir dir;
  const std::string path = dir.Join("script.sh");
  WriteFile(path, "old contents, longer than the new ones");
  ::chmod(path.c_str(), 0750);
  const bool root = ::geteuid() == 0;
  // Only root can give the file another owner, so the owner checks run only as root.
  if (root) { ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0); }
  ASSERT_TRUE(std::filesystem::exists(path));
  // The link target is relative, so it resolves against the directory that holds the link.
  std::filesystem::create_symlink("script.sh", dir.Join("link"));

  // The 0644 passed here is ignored for an existing file: the target keeps its 0750, and the link
  // remains a link.
  ASSERT_TRUE(ReplaceFile(dir.Join("link"), "new", 0644).has_value());
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("link")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_THAT(ListDir(dir.Path()), ElementsAre("link", "script.sh"));
}

TEST(ReplaceFileTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Join("notes.txt");
  WriteFile(path, "precious");
  {
    // The replacement is 20 bytes, over the 4-byte limit, so its write fails. The limit ends with
    // this block, before the old contents are read back.
    wexlam::testing::ScopedFileSizeLimit full(4);  // as a full disk would
    auto st = ReplaceFile(path, "a longer replacement", 0644);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "write " + path + ": file too large");
  }
  EXPECT_EQ(ReadFile(path), "precious");
  EXPECT_THAT(ListDir(dir.Path()), ElementsAre("notes.txt"));
}

TEST(ReplaceFileTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.Join("sub"));
  auto pipe = ReplaceFile(dir.Join("pipe"), "x", 0644);  // would block for a reader
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().Message(), "write " + dir.Join("pipe") + ": not a regular file");
  // A directory is refused earlier, when it is opened, whereas the fifo is refused at the write
  // step.
  auto sub = ReplaceFile(dir.Join("sub"), "x", 0644);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().Message(), "open " + dir.Join("sub") + ": is a directory");
  EXPECT_THAT(ListDir(dir.Path()), ElementsAre("pipe", "sub"));
}

TEST(ReplaceFileTest, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  const std::string path = dir.Join("shared.txt");
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  WriteFile(path, a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Any read that is neither all 'a' nor all 'b' counts as torn, whether it mixes both or is
  // shorter.
  std::thread reader([&] {
    while (!done) {
      const std::string got = ReadFile(path);
      if (got != a && got != b) ++torn;
    }
  });
  // Even rounds write b and odd rounds write a, so every round changes the contents the reader
  // sees.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ReplaceFile(path, i % 2 ? a : b, 0644).has_value());
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(CheckHeaderFieldTest, RefusesLineBreaksAndNulWithoutShowingTheValue) {
  // A tab and the characters -_.~+/= are all accepted in a value.
  EXPECT_TRUE(CheckHeaderField("Authorization", "Bearer tok\t-_.~+/=").has_value());
  // The length 5 keeps the NUL and the 'x' after it; without it the string would stop at the NUL.
  // Each bad value gives a message that names the header but not the value.
  for (const std::string& value : {std::string("Bearer tok\nX-Injected: yes"), std::string("tok\r"), std::string("tok\0x", 5)}) {
    auto st = CheckHeaderField("Authorization", value);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "invalid value for header \"Authorization\"");
  }
  // A line break in the header name is refused as well.
  EXPECT_FALSE(CheckHeaderField("X-A\r\nX-B", "v").has_value());
}

TEST(FileLockTest, OneHolderAtATimeAndTheRefusalNamesIt) {
  TempDir dir;
  const std::string path = dir.Join("locks/agent.lock");
  auto first = TryLockFile(path, "pid 1, port 2");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The lock file and its missing parent are created, and the file gets mode 0600.
  EXPECT_EQ(modeOf(path), 0600u);
  auto second = TryLockFile(path, "pid 3, port 4");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(runtime::Is(second.error(), ErrLockHeld));
  // The refusal carries the note that the current holder wrote, so a caller can report who holds
  // the lock.
  EXPECT_EQ(LockHolderNote(second.error()), "pid 1, port 2");
  first->Release();
  auto third = TryLockFile(path, "pid 5, port 6");
  ASSERT_TRUE(third.has_value());
  // After the release the file holds only the new holder's note, followed by a line break.
  EXPECT_EQ(ReadFile(path), "pid 5, port 6\n");
}

TEST(CanWriteToDirTest, WritableDirectoryAndLeavesNothingBehind) {
  TempDir dir;
  EXPECT_TRUE(CanWriteToDir(dir.Path()));
  EXPECT_TRUE(ListDir(dir.Path()).empty());
}

TEST(CanWriteToDirTest, MissingDirectoryOrFileIsNotWritable) {
  TempDir dir;
  EXPECT_FALSE(CanWriteToDir(dir.Join("missing")));
  WriteFile(dir.Join("file"), "x");
  EXPECT_FALSE(CanWriteToDir(dir.Join("file")));
}

TEST(MkdirAllTest, CreatesMissingParentsAndAcceptsWhatExists) {
  ScopedUmask mask(022);
  TempDir dir;
  // Under umask 022 the mode 0750 is unchanged, so each created level shows 0750. A trailing slash
  // is accepted.
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c/"), 0750));
  EXPECT_EQ(modeOf(dir.Join("a")), 0750u);
  EXPECT_EQ(modeOf(dir.Join("a/b/c")), 0750u);
  // A directory that already exists counts as success and is left with its mode.
  EXPECT_TRUE(MkdirAll(dir.Join("a/b"), 0700));
  EXPECT_EQ(modeOf(dir.Join("a/b")), 0750u) << "an existing directory keeps its mode";
}

TEST(MkdirAllTest, SomethingOtherThanADirectoryInTheWayIsNotADirectory) {
  TempDir dir;
  WriteFile(dir.Join("plain"), "x");
  const struct {
    std::string path, error;
  } cases[] = {
      {dir.Join("plain"), "mkdir " + dir.Join("plain") + ": not a directory"},
      {dir.Join("plain/sub/deeper"), "mkdir " + dir.Join("plain") + ": not a directory"},
      {"", "mkdir : no such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = MkdirAll(c.path, 0755);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_EQ(ReadFile(dir.Join("plain")), "x");
}

TEST(ReadWholeFileTest, ReadsUpToTheLimitAndRefusesMore) {
  TempDir dir;
  const std::string data(40000, 'q');  // more than one read
  WriteFile(dir.Join("f"), data);
  EXPECT_EQ(ReadWholeFile(dir.Join("f")), data);
  // A limit equal to the file size is accepted. A limit one byte smaller is refused, and the
  // message quotes that limit.
  EXPECT_EQ(ReadWholeFile(dir.Join("f"), data.size()), data);
  auto tooLarge = ReadWholeFile(dir.Join("f"), data.size() - 1);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Message(), "read " + dir.Join("f") + ": file larger than 39999 bytes");

  auto missing = ReadWholeFile(dir.Join("missing"));
  ASSERT_FALSE(missing);
  // The errno from open stays visible in the returned error.
  EXPECT_TRUE(runtime::IsErrno(missing.error(), ENOENT));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("missing") + ": no such file or directory");
  // A directory can be opened, so this case fails only when it is read.
  auto directory = ReadWholeFile(dir.Path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.Path() + ": is a directory");
}

}  // namespace
}  // namespace wexlam::ioutils
