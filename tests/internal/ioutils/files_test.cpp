#include "internal/ioutils/files.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"

namespace wexlam::ioutils {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for the scope of a test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomicTest, BlankPathWritesNothing) {
  TempDir dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  auto st = WriteFileAtomic(" \t ", "data", 0644);
  std::filesystem::current_path(cwd, ec);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(ListDir(dir.Path()).empty());
}

TEST(WriteFileAtomicTest, CreatesParentsWritesAndAppliesExactPermissions) {
  TempDir dir;
  ScopedUmask mask(077);
  const std::string path = dir.Join("a/b/state.json");
  auto st = WriteFileAtomic("  " + path + "\n", "{\"x\":1}", 0644);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadFile(path), "{\"x\":1}");
  // Not masked by the umask.
  EXPECT_EQ(modeOf(path), 0644u);
  // Parents get 0755 less the umask.
  EXPECT_EQ(modeOf(dir.Join("a/b")), 0700u);
  EXPECT_THAT(ListDir(dir.Join("a/b")), ElementsAre("state.json"));
}

TEST(WriteFileAtomicTest, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.Join("chat.json");
  WriteFile(path, "old contents that are longer");
  ::chmod(path.c_str(), 0644);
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
  auto st = WriteFileAtomic(dir.Join("plain/sub/file"), "data", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("mkdir " + dir.Join("plain")));
  EXPECT_EQ(ReadFile(dir.Join("plain")), "x");
}

TEST(WriteFileAtomicTest, RelativePathInCurrentDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  auto st = WriteFileAtomic("local.txt", "here", 0640);
  std::error_code ec;
  std::filesystem::current_path(cwd, ec);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(ReadFile(dir.Join("local.txt")), "here");
  EXPECT_EQ(modeOf(dir.Join("local.txt")), 0640u);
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

}  // namespace
}  // namespace wexlam::ioutils
