// FSService and the file primitives under it, on a scratch directory with
// symbolic links that lead out of the workspace.
#include "services/fs/fs_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/runtime/filepath.h"
#include "internal/workspace/paths.h"

namespace wexlam::fs {
namespace {

namespace stdfs = std::filesystem;

// root/base: B.txt, a.txt, .hidden, .git/, sub/, dir-link -> sub,
//            file-link -> a.txt, out-link -> ../outside, _x, ..cache/
// root/outside: secret.txt
class FSServiceTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's and creates the directory. Its path is resolved through any links,
  // such as a linked /tmp, so paths built from root match the resolved paths the resolvers return
  // in the last test.
  void SetUp() override {
    char tmpl[] = "/tmp/fs-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = runtime::EvalSymlinks(tmpl).value();
    base = root + "/base";
    outside = root + "/outside";
    stdfs::create_directories(base + "/sub");
    stdfs::create_directories(base + "/.git");
    stdfs::create_directories(base + "/..cache");
    stdfs::create_directories(outside);
    Write(base + "/a.txt", "alpha");
    Write(base + "/B.txt", "beta");
    Write(base + "/.hidden", "h");
    Write(base + "/_x", "x");
    Write(outside + "/secret.txt", "secret");
    // Link targets are relative to base. dir-link stays inside base, while out-link climbs out to
    // root/outside.
    stdfs::create_directory_symlink("sub", base + "/dir-link");
    stdfs::create_symlink("a.txt", base + "/file-link");
    stdfs::create_directory_symlink("../outside", base + "/out-link");
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before the caller reads it. Binary mode writes the bytes unchanged.
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Each name is followed by a space, and directories get a trailing "/", so a whole listing, with
  // its order and kinds, is compared as one string.
  static std::string Names(const std::vector<LsEntry>& entries) {
    std::string s;
    for (const auto& e : entries) s += e.Name + (e.Type == FileTypeDirectory ? "/ " : " ");
    return s;
  }

  FSService svc;
  runtime::Context ctx = runtime::Background();
  std::string root, base, outside;
};

// Hidden names, those starting with '.', are left out by default. Order is by byte value: 'B'
// (0x42) < '_' (0x5F) < 'a' (0x61).
TEST_F(FSServiceTest, ListsInByteOrderWithOwnKindOfEachEntry) {
  auto visible = svc.ListDirectory(ctx, base, {});
  ASSERT_TRUE(visible) << visible.error().Message();
  // Upper case sorts before "_" and lower case; links are files whatever
  // they point to.
  EXPECT_EQ(Names(*visible), "B.txt _x a.txt dir-link file-link out-link sub/ ");

  // With hidden names included, "..cache" sorts before ".git" because its second byte '.' (0x2E)
  // is below 'g'. ".hidden" follows because 'h' is above 'g'.
  auto all = svc.ListDirectory(ctx, base, {.IncludeHidden = true});
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), "..cache/ .git/ .hidden B.txt _x a.txt dir-link file-link out-link sub/ ");
}

// Every error message has the form "<operation> <path>: <reason>". A regular file fails at the
// open step with "not a directory".
TEST_F(FSServiceTest, ListingFailuresCarryOperationPathAndReason) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {base + "/missing", "open " + base + "/missing: no such file or directory"},
      {base + "/a.txt", "open " + base + "/a.txt: not a directory"},
  };
  for (const auto& c : cases) {
    auto r = svc.ListDirectory(ctx, c.path, {});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Besides its text, the error keeps the system error number, so callers can test for ENOENT.
  auto missing = svc.ListDirectory(ctx, base + "/missing", {});
  EXPECT_TRUE(runtime::IsErrno(missing.error(), ENOENT));
}

// ListDirectory itself follows links, even out of base. Any confinement is up to the resolver in
// front of it.
TEST_F(FSServiceTest, ListingThroughALinkShowsTheTarget) {
  auto r = svc.ListDirectory(ctx, base + "/out-link", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(Names(*r), "secret.txt ");
}

// The umask is fixed at 022 so the expected mode is known: 0755 & ~022 = 0755. It is restored
// before any ASSERT can end the test early.
TEST_F(FSServiceTest, CreateDirectoryMakesOneLevelWith0755) {
  const mode_t old = ::umask(022);
  auto made = svc.CreateDirectory(ctx, base + "/new");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((base + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Only one level is made, and an existing path of any kind is refused. The checks after the loop
// confirm a failed call changes nothing: the file keeps its content and no parent is created.
TEST_F(FSServiceTest, CreateDirectoryRefusesExistingPathsAndMissingParents) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {base + "/sub", "mkdir " + base + "/sub: file exists"},
      {base + "/a.txt", "mkdir " + base + "/a.txt: file exists"},
      {base + "/no/such", "mkdir " + base + "/no/such: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = svc.CreateDirectory(ctx, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(Slurp(base + "/a.txt"), "alpha");
  EXPECT_FALSE(stdfs::exists(base + "/no"));
}

// Text comes back byte for byte, multibyte UTF-8 and empty files included. Content that is not
// valid UTF-8 is refused with ErrNotText, which runtime::Is can match.
TEST_F(FSServiceTest, ReadsTextAndRefusesBinaryContentClearly) {
  auto text = svc.ReadFile(ctx, base + "/a.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "alpha");

  const std::string utf8 = "gr\xc3\xbc\xc3\x9f dich\n";
  Write(base + "/u.txt", utf8);
  EXPECT_EQ(svc.ReadFile(ctx, base + "/u.txt").value(), utf8);

  Write(base + "/empty", "");
  EXPECT_EQ(svc.ReadFile(ctx, base + "/empty").value(), "");

  // The length is given explicitly so the trailing NUL bytes are kept in the string.
  Write(base + "/img.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  auto bin = svc.ReadFile(ctx, base + "/img.png");
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().Message(), "read " + base + "/img.png: file is not valid UTF-8 text");
  EXPECT_TRUE(runtime::Is(bin.error(), ErrNotText));
}

// Non-regular files are refused before reading, and so is a file over the size limit. A path with
// an embedded NUL is refused before any operation, so its message has no operation or path.
TEST_F(FSServiceTest, ReadFailuresCarryOperationPathAndReason) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {base + "/missing", "open " + base + "/missing: no such file or directory"},
      {base + "/sub", "read " + base + "/sub: is a directory"},
      // Refused at once, not read until memory runs out or a writer comes.
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {base + "/pipe", "read " + base + "/pipe: not a regular file"},
      {base + "/huge", "read " + base + "/huge: file too large (the limit is 8388608 bytes)"},
      {std::string("/etc/passwd\0x", 13), "path contains a NUL byte"},
  };
  // The pipe and the oversized file are made after the cases are built, because the cases hold
  // only strings.
  ASSERT_EQ(::mkfifo((base + "/pipe").c_str(), 0600), 0);
  Write(base + "/huge", "");
  // Resizing to the limit plus one byte gives a file one byte over the limit without writing its
  // content.
  stdfs::resize_file(base + "/huge", kMaxReadFileBytes + 1);
  for (const auto& c : cases) {
    auto r = svc.ReadFile(ctx, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The limit is inclusive: a file of exactly kMaxReadFileBytes bytes is returned whole.
TEST_F(FSServiceTest, ReadsLargeFilesWholeUpToTheLimit) {
  std::string big(kMaxReadFileBytes, 'z');
  Write(base + "/big.txt", big);
  EXPECT_EQ(svc.ReadFile(ctx, base + "/big.txt").value(), big);
  // A file that reports no size (as those under /proc do) is still read.
  auto status = svc.ReadFile(ctx, "/proc/self/status");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// With umask 022 a new file gets 0644. Each write replaces the whole content, and an empty write
// leaves an empty file.
TEST_F(FSServiceTest, WriteFileCreatesWith0644AndTruncates) {
  const mode_t old = ::umask(022);
  auto created = svc.WriteFile(ctx, base + "/n.txt", "first version");
  ::umask(old);
  ASSERT_TRUE(created) << created.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((base + "/n.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(svc.WriteFile(ctx, base + "/n.txt", "v2"));
  EXPECT_EQ(Slurp(base + "/n.txt"), "v2");
  ASSERT_TRUE(svc.WriteFile(ctx, base + "/n.txt", ""));
  EXPECT_EQ(Slurp(base + "/n.txt"), "");

  // An existing file keeps its own mode.
  ::chmod((base + "/n.txt").c_str(), 0600);
  ASSERT_TRUE(svc.WriteFile(ctx, base + "/n.txt", "v3"));
  ASSERT_EQ(::stat((base + "/n.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A missing parent directory is not created, and a directory as the target fails at the open step.
TEST_F(FSServiceTest, WriteFileFailures) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {base + "/no/such.txt", "open " + base + "/no/such.txt: no such file or directory"},
      {base + "/sub", "open " + base + "/sub: is a directory"},
  };
  for (const auto& c : cases) {
    auto r = svc.WriteFile(ctx, c.path, "x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_FALSE(stdfs::exists(base + "/no"));
}

// The service trusts its caller's resolution: with the strict resolver a
// link out of the workspace is refused before any file is touched; with the
// relaxed one (the workspace methods) it is followed like any other path.
TEST_F(FSServiceTest, LinksOutOfTheBaseDependOnTheResolverInFront) {
  // The strict resolver refuses all three forms through out-link: reading a file behind the link,
  // creating a new file there, and naming the link itself.
  for (const char* raw : {"out-link/secret.txt", "out-link/new.txt", "out-link"}) {
    auto strict = workspace::ResolvePath(base, raw);
    ASSERT_FALSE(strict) << raw;
    EXPECT_EQ(strict.error().Message(), "path is outside the workspace");
  }
  // A link that stays inside base resolves, and the write lands in the link's target, sub.
  auto inside = workspace::ResolvePath(base, "dir-link/new.txt");
  ASSERT_TRUE(inside) << inside.error().Message();
  ASSERT_TRUE(svc.WriteFile(ctx, *inside, "ok"));
  EXPECT_EQ(Slurp(base + "/sub/new.txt"), "ok");

  // The relaxed resolver returns the joined path with the link still in it. ReadFile then follows
  // the link out of base.
  auto relaxed = workspace::ResolvePathRelaxed(base, "out-link/secret.txt");
  ASSERT_TRUE(relaxed);
  EXPECT_EQ(*relaxed, base + "/out-link/secret.txt");
  EXPECT_EQ(svc.ReadFile(ctx, *relaxed).value(), "secret");
}

}  // namespace
}  // namespace wexlam::fs
