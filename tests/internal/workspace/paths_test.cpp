#include "internal/workspace/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/filepath.h"

namespace wexlam::workspace {
namespace {

namespace fs = std::filesystem;

// A scratch tree:
//   base/sub/file.txt, base/..cache/, base/link-in -> sub,
//   base/link-out -> ../outside, base/file-link-out -> ../outside/secret.txt,
//   base/abs-link-out -> <root>/outside (absolute target),
//   base/chain1 -> chain2 -> ../outside, base/in1 -> in2 -> sub,
//   base/dangling -> ../nowhere
//   outside/secret.txt, base-link -> base
class WorkspacePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The real path, so lexical and link-evaluated results compare equal.
    root_ = runtime::EvalSymlinks(tmpl).value();
    base_ = root_ + "/base";
    outside_ = root_ + "/outside";
    fs::create_directories(base_ + "/sub");
    fs::create_directories(base_ + "/..cache");
    fs::create_directories(outside_);
    std::ofstream(base_ + "/sub/file.txt") << "x";
    std::ofstream(outside_ + "/secret.txt") << "s";
    fs::create_directory_symlink("sub", base_ + "/link-in");
    fs::create_directory_symlink("../outside", base_ + "/link-out");
    fs::create_symlink("../outside/secret.txt", base_ + "/file-link-out");
    fs::create_directory_symlink(outside_, base_ + "/abs-link-out");
    fs::create_symlink("chain2", base_ + "/chain1");
    fs::create_symlink("../outside", base_ + "/chain2");
    fs::create_symlink("in2", base_ + "/in1");
    fs::create_symlink("sub", base_ + "/in2");
    fs::create_symlink("../nowhere", base_ + "/dangling");
    fs::create_directory_symlink("base", root_ + "/base-link");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string root_, base_, outside_;
};

// Runs a block with another current directory (and $PWD), restoring both.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : old_(fs::current_path()) {
    if (const char* p = std::getenv("PWD")) oldPwd_ = p;
    fs::current_path(dir);
    ::setenv("PWD", dir.c_str(), 1);
  }
  ~CwdGuard() {
    fs::current_path(old_);
    if (oldPwd_) {
      ::setenv("PWD", oldPwd_->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
  }

 private:
  fs::path old_;
  std::optional<std::string> oldPwd_;
};

struct Case {
  std::string raw;
  std::string want;       // expected path, relative to the test root (when wantErr is empty)
  std::string wantErr;    // expected error text; "<root>" stands for the test root
};

std::string Expand(std::string s, const std::string& root) {
  for (size_t pos; (pos = s.find("<root>")) != std::string::npos;) s.replace(pos, 6, root);
  return s;
}

TEST_F(WorkspacePaths, ResolvePathStrict) {
  const std::string outside = "path is outside the workspace";
  const std::vector<Case> cases = {
      {"sub/file.txt", "base/sub/file.txt", ""},
      {" \t sub/file.txt \n", "base/sub/file.txt", ""},
      {"./sub//file.txt", "base/sub/file.txt", ""},
      {".", "base", ""},
      {"<root>/base", "base", ""},
      {"<root>/base/sub/../sub", "base/sub", ""},
      {"..cache/x", "base/..cache/x", ""},
      {"new/deeper/file.txt", "base/new/deeper/file.txt", ""},
      // Links that stay inside are fine, and the lexical path is returned.
      {"link-in/file.txt", "base/link-in/file.txt", ""},
      {"in1/new.txt", "base/in1/new.txt", ""},
      // Lexical escapes.
      {"../outside/secret.txt", "", outside},
      {"..", "", outside},
      {"sub/../../outside", "", outside},
      {"a/../../x", "", outside},
      {"<root>/outside", "", outside},
      {"/etc/passwd", "", outside},
      // Escapes through links: directory and file links, absolute targets,
      // chains, and files not yet created below an escaping link.
      {"link-out", "", outside},
      {"link-out/secret.txt", "", outside},
      {"link-out/new/deeper.txt", "", outside},
      {"file-link-out", "", outside},
      {"abs-link-out/secret.txt", "", outside},
      {"chain1", "", outside},
      {"chain1/new.txt", "", outside},
      // Blank input.
      {"", "", "path cannot be empty"},
      {" \t\n", "", "path cannot be empty"},
      // A link that leads nowhere cannot be judged, nor can a path through a file.
      {"dangling",
       "", "failed to evaluate path: lstat <root>/base/dangling: no such file or directory"},
      {"sub/file.txt/x",
       "", "failed to evaluate path: lstat <root>/base/sub/file.txt/x: not a directory"},
  };
  for (const auto& c : cases) {
    const std::string raw = Expand(c.raw, root_);
    SCOPED_TRACE("raw path " + raw);
    auto got = ResolvePath(base_, raw);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, root_ + "/" + c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), Expand(c.wantErr, root_));
    }
  }
}

TEST_F(WorkspacePaths, BaseReachedThroughLink) {
  const std::string linked = root_ + "/base-link";
  auto got = ResolvePath(linked, "sub/file.txt");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, linked + "/sub/file.txt");
  EXPECT_TRUE(ResolvePath(linked, "not/yet.txt").has_value());

  auto out = ResolvePath(linked, "link-out/x");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "path is outside the workspace");
  // Lexically inside the link's parent but not inside the workspace.
  EXPECT_FALSE(ResolvePath(linked, root_ + "/base-link/../outside").has_value());
}

TEST_F(WorkspacePaths, MissingBase) {
  auto got = ResolvePath(root_ + "/nope", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "failed to evaluate workspace path: lstat " + root_ +
                                       "/nope: no such file or directory");
  // The relaxed form does not look at the disk.
  EXPECT_EQ(ResolvePathRelaxed(root_ + "/nope", "x").value(), root_ + "/nope/x");
}

TEST_F(WorkspacePaths, ResolvePathRelaxed) {
  const std::vector<Case> cases = {
      {"sub/file.txt", "base/sub/file.txt", ""},
      {"  ../outside/secret.txt ", "outside/secret.txt", ""},
      {"link-out/new.txt", "base/link-out/new.txt", ""},
      {"<root>//outside/./x/..", "outside", ""},
      {"", "", "path cannot be empty"},
      {"   ", "", "path cannot be empty"},
      {std::string("nul\0tail.txt", 12), "", "path contains a NUL byte"},
      {std::string("sub\0", 4), "", "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    const std::string raw = Expand(c.raw, root_);
    SCOPED_TRACE("raw path " + raw);
    auto got = ResolvePathRelaxed(base_, raw);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, root_ + "/" + c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
  EXPECT_EQ(ResolvePathRelaxed(base_, "/etc/../etc/passwd").value(), "/etc/passwd");
  const std::string nul("sub\0/x", 6);
  EXPECT_EQ(ResolvePath(base_, nul).error().Message(), "path contains a NUL byte");
  EXPECT_EQ(ResolveDirectory(base_, nul).error().Message(), "path contains a NUL byte");
}

TEST_F(WorkspacePaths, RelativeBaseIsTakenFromCurrentDirectory) {
  CwdGuard cwd(root_);
  EXPECT_EQ(ResolvePath("base", "sub/file.txt").value(), base_ + "/sub/file.txt");
  EXPECT_FALSE(ResolvePath("base", "../outside").has_value());
  EXPECT_EQ(ResolvePathRelaxed("", "outside").value(), outside_);
  EXPECT_EQ(ResolveDirectory("base", "sub").value(), base_ + "/sub");
}

TEST_F(WorkspacePaths, ResolveDirectory) {
  const std::vector<Case> cases = {
      {"sub", "base/sub", ""},
      {"  sub/  ", "base/sub", ""},
      {"<root>/outside", "outside", ""},
      {"..", "", ""},  // the test root itself
      // Links are followed for the check but kept in the result.
      {"link-in", "base/link-in", ""},
      {"link-out", "base/link-out", ""},
      {"sub/file.txt", "", "path must be a directory"},
      {"missing",
       "", "directory is not accessible: stat <root>/base/missing: no such file or directory"},
      {"dangling",
       "", "directory is not accessible: stat <root>/base/dangling: no such file or directory"},
      {"", "", "path cannot be empty"},
      {" ", "", "path cannot be empty"},
  };
  for (const auto& c : cases) {
    const std::string raw = Expand(c.raw, root_);
    SCOPED_TRACE("raw path " + raw);
    auto got = ResolveDirectory(base_, raw);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want.empty() ? root_ : root_ + "/" + c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), Expand(c.wantErr, root_));
    }
  }
}

TEST_F(WorkspacePaths, ResolveDirectoryOrDefault) {
  EXPECT_EQ(ResolveDirectoryOrDefault(base_, "").value(), base_);
  EXPECT_EQ(ResolveDirectoryOrDefault(base_ + "/", " \t").value(), base_);
  EXPECT_EQ(ResolveDirectoryOrDefault(base_, "sub").value(), base_ + "/sub");
  auto bad = ResolveDirectoryOrDefault(base_ + "/sub/file.txt", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "path must be a directory");
}

TEST_F(WorkspacePaths, DetectWorkspaceDir) {
  {
    CwdGuard cwd(base_);
    EXPECT_EQ(DetectWorkspaceDir("").value(), base_);
    EXPECT_EQ(DetectWorkspaceDir("  sub ").value(), base_ + "/sub");
    EXPECT_EQ(DetectWorkspaceDir(outside_).value(), outside_);
    auto bad = DetectWorkspaceDir("missing");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(),
              "failed to resolve workspace directory: directory is not accessible: stat " + base_ +
                  "/missing: no such file or directory");
  }
  {
    // Started from a directory reached through a link: the name the user
    // gave it is kept.
    CwdGuard cwd(root_ + "/base-link");
    EXPECT_EQ(DetectWorkspaceDir("").value(), root_ + "/base-link");
  }
  {
    // A name the API cannot carry, given or inherited from the current
    // directory.
    fs::create_directories(base_ + "/bad\xff");
    auto given = DetectWorkspaceDir(base_ + "/bad\xff");
    ASSERT_FALSE(given.has_value());
    // Without the inner prefix of the other failures: `start` adds it.
    EXPECT_EQ(given.error().Message(),
              "the workspace path \"" + base_ + "/bad\\xff\" is not valid UTF-8 and cannot be sent to the phone");
    CwdGuard cwd(base_ + "/bad\xff");
    EXPECT_FALSE(DetectWorkspaceDir("").has_value());
  }
}

}  // namespace
}  // namespace wexlam::workspace
