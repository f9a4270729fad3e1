// Update check and installation against an in-test server (exact answers)
// and against the development server over TLS.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "services/update/executable_check.h"
#include "services/update/update.h"
#include "services/update/version_probe.h"
#include "tests/support/devserver.h"
#include "tests/core/backend/test_http_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::update {
namespace {

namespace fs = std::filesystem;
using testing::CannedResponse;
using testing::SeenRequest;
using testing::TestHttpServer;

semver::Version V(const std::string& s) { return *semver::Parse(s); }

// Copies the whole file through its stream buffer in binary mode, so byte-exact comparisons with
// the downloaded payload work.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent directories are created first, so tests can write straight into fresh paths such as bin/
// under the temporary root.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Two lowercase hex digits per byte give 64 characters, the form the manifests' sha256 field and
// the expected mismatch message use; buf holds two digits plus the terminator.
std::string sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char b : md) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Serves fixed bodies by path; anything else is 404.
class FileServer {
 public:
  explicit FileServer(std::map<std::string, std::string> files)
      : files_(std::move(files)), server_([this](const SeenRequest& r) {
          auto it = files_.find(r.target);
          // Any target not among the keys gets 404, which is how tests leave out a manifest or a
          // binary.
          if (it == files_.end()) return CannedResponse{404, "Not Found", R"({"message":"not found"})", {}};
          return CannedResponse{200, "OK", it->second, {}};
        }) {}
  // The served keys start at /download, not under /base/path, so the tests only pass if the update
  // code builds its request paths from the server root and not from this path.
  boost::urls::url URL() const { return boost::urls::url(*boost::urls::parse_uri(server_.URL() + "/base/path")); }
  std::vector<SeenRequest> Requests() const { return server_.Requests(); }

 private:
  std::map<std::string, std::string> files_;
  TestHttpServer server_;
};

const std::string kLatest = "/download/agent/latest/manifest.json";
const std::string kRC = "/download/agent/rc/manifest.json";

// Each case runs against a fresh server holding only its own manifests, so a missing key means
// that channel has nothing published.
TEST(CheckForUpdateTest, Channels) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string current;
    int role;
    std::string wantVersion;  // empty: no update
    std::string wantChannel;
  } cases[] = {
      {"rc for role 1", {{kLatest, R"({"version":"1.2.0"})"}, {kRC, R"({"version":"v1.3.0-rc.1"})"}}, "v1.2.0", 1,
       "v1.3.0-rc.1", "rc"},
      {"equal versions, later channel wins", {{kLatest, R"({"version":"1.3.0"})"}, {kRC, R"({"version":"1.3.0"})"}},
       "v1.2.0", 1, "v1.3.0", "rc"},
      {"newer latest beats older rc", {{kLatest, R"({"version":"1.4.0"})"}, {kRC, R"({"version":"1.3.0-rc.2"})"}},
       "v1.2.0", 1, "v1.4.0", "latest"},
      {"role 0 sees latest only", {{kLatest, R"({"version":"1.2.1"})"}, {kRC, R"({"version":"9.0.0"})"}}, "v1.2.0", 0,
       "v1.2.1", "latest"},
      {"with or without v", {{kLatest, R"({"version":"v1.2.1","other":1})"}}, "v1.2.0", 0, "v1.2.1", "latest"},
      {"same version", {{kLatest, R"({"version":"1.2.0"})"}}, "v1.2.0", 0, "", ""},
      {"older version", {{kLatest, R"({"version":"1.1.9"})"}}, "v1.2.0", 0, "", ""},
      {"missing latest skipped", {{kRC, R"({"version":"1.3.0-rc.1"})"}}, "v1.2.0", 1, "v1.3.0-rc.1", "rc"},
      {"nothing served", {}, "v1.2.0", 1, "", ""},
  };
  for (const auto& c : cases) {
    FileServer server(c.files);
    // The token "tok" must reach every request, and false leaves TLS verification on. Trace of the
    // first case: latest 1.2.0 equals current v1.2.0, so it is no update; rc v1.3.0-rc.1 is newer,
    // so rc is chosen and the version is printed with a v.
    auto got = CheckForUpdate(runtime::Background(), server.URL(), V(c.current), c.role, "tok", "", false);
    // A missing manifest is skipped, not an error, so even "nothing served" must return success
    // with no version.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    if (c.wantVersion.empty()) {
      EXPECT_FALSE(got->version) << c.name;
      EXPECT_EQ(got->channel, "") << c.name;
    } else {
      ASSERT_TRUE(got->version) << c.name;
      EXPECT_EQ(got->version->String(), c.wantVersion) << c.name;
      EXPECT_EQ(got->channel, c.wantChannel) << c.name;
    }
    for (const auto& r : server.Requests()) {
      // Only role 1 may ask for the rc manifest; for other roles it is never requested at all, not
      // just ignored.
      if (c.role != 1) { EXPECT_NE(r.target, kRC) << c.name; }
      EXPECT_EQ(r.headers.at("authorization"), "Bearer tok") << c.name;
    }
  }
}

// A bad latest manifest fails the whole check for role 1 even though rc offers 2.0.0, a newer
// version.
TEST(CheckForUpdateTest, FailuresEndTheWholeCheck) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string want;  // prefix
  } cases[] = {
      {"no patch number", R"({"version":"1.2"})",
       "failed to parse latest version \"1.2\" from channel latest: invalid version format: v1.2"},
      {"missing version", R"({"name":"x"})", "failed to parse latest version \"\" from channel latest: "},
      {"not JSON", "<html>oops</html>", ""},
  };
  for (const auto& c : cases) {
    FileServer server({{kLatest, c.manifest}, {kRC, R"({"version":"2.0.0"})"}});
    auto got = CheckForUpdate(runtime::Background(), server.URL(), V("v1.0.0"), 1, "", "", false);
    ASSERT_FALSE(got) << c.name;
    // rfind at position 0 is a prefix test; the empty prefix in the non-JSON case only asserts
    // that the check fails.
    EXPECT_EQ(got.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << got.error().Message();
    // No token: no Authorization header.
    EXPECT_EQ(server.Requests().at(0).headers.count("authorization"), 0u);
  }
}

// A real x86-64 executable to install.
std::string payload() { return readFile("/bin/true"); }

// Each test starts with bin/wexlam-agent holding "OLD" with mode 0755, and an empty tmpdir given
// as tempDir so tests can check that nothing is left in it.
class PerformUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = tmp.path() + "/bin/wexlam-agent";
    writeFile(exe, "OLD");
    fs::permissions(exe, fs::perms(0755));
    fs::create_directories(tmp.path() + "/tmpdir");
  }
  // checkVersion is replaced by a probe that records what it was given and answers with
  // versionVerdict, so tests can force the version check to fail.
  InstallOptions options() {
    InstallOptions o;
    o.executablePath = exe;
    o.tempDir = tmp.path() + "/tmpdir";
    // The stand-in release (/bin/true) cannot tell a version; the real
    // check has tests of its own below.
    o.checkVersion = [this](const runtime::Context&, const std::string& path, const semver::Version& target) {
      checkedContent = readFile(path);
      // Records whether the file was already executable when it was checked, which
      // ReleaseThatIsNotTheAnnouncedVersionIsRemoved requires.
      checkedExecutable = ::access(path.c_str(), X_OK) == 0;
      checkedTarget = target.String();
      return versionVerdict;
    };
    return o;
  }
  runtime::Status perform(FileServer& server, std::string_view channel, const InstallOptions& o) {
    // V("v9.9.9") is the target version; it reaches checkVersion, as checkedTarget shows.
    return PerformUpdate(runtime::Background(), server.URL(), V("v9.9.9"), channel, "tok", "", o);
  }
  // True only if no install step has run: the old content is still in place, and no .old backup or
  // .tmp file was made.
  bool untouched() { return readFile(exe) == "OLD" && !fs::exists(exe + ".old") && !fs::exists(exe + ".tmp"); }

  testing::TempDir tmp;
  std::string exe;
  runtime::Status versionVerdict = runtime::Ok();
  std::string checkedContent, checkedTarget;
  bool checkedExecutable = false;
  // Only the latest channel's binary path; tests that use rc spell out their own path.
  const std::string kBinary = "/download/agent/latest/wexlam-agent-linux-x64";
};

// The manifest carries the payload's digest, so this covers the download, checksum check, header
// check, version check and both renames in a successful run.
TEST_F(PerformUpdateTest, ReplacesInPlaceKeepingOld) {
  const std::string bin = payload();
  FileServer server({{kLatest, R"({"version":"9.9.9","sha256":")" + sha256Hex(bin) + "\"}"}, {kBinary, bin}});
  int64_t lastReceived = 0;
  auto o = options();
  o.progress = [&](int64_t received, int64_t total) {
    lastReceived = received;
    // total must equal the payload size on every call, and the last received count checked below
    // must reach it.
    EXPECT_EQ(total, static_cast<int64_t>(bin.size()));
  };
  // Only latest paths are served, so success proves that an empty channel maps to latest.
  auto st = perform(server, "", o);  // empty channel: "latest"
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readFile(exe), bin);
  EXPECT_EQ(readFile(exe + ".old"), "OLD");
  EXPECT_FALSE(fs::exists(exe + ".tmp"));
  EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(lastReceived, static_cast<int64_t>(bin.size()));
  EXPECT_EQ(server.Requests().back().headers.at("authorization"), "Bearer tok");
}

// Every refusal must leave the executable untouched and tmpdir empty, so a partly downloaded file
// never stays behind.
TEST_F(PerformUpdateTest, UnverifiedDownloadsAreRefused) {
  const std::string bin = payload();
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {"digest mismatch", {{kLatest, R"({"version":"9.9.9","sha256":")" + std::string(64, 'a') + "\"}"}, {kBinary, bin}},
       "checksum mismatch for the download from channel latest: expected sha256 " + std::string(64, 'a') +
           ", got " + sha256Hex(bin)},
      {"error page served with 200", {{kLatest, R"({"version":"9.9.9"})"}, {kBinary, "<html>Service down</html>"}},
       "downloaded file from channel latest is not an x86-64 Linux executable"},
      {"empty file", {{kBinary, ""}}, "downloaded file from channel latest is empty"},
      {"no file", {{kLatest, R"({"version":"9.9.9"})"}}, "failed to download binary from channel latest: 404 Not Found"},
  };
  for (const auto& c : cases) {
    FileServer server(c.files);
    auto st = perform(server, "latest", options());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp.path() + "/tmpdir")) << c.name;
  }
}

TEST_F(PerformUpdateTest, NotWritableDirectoryNeedsPermission) {
  const std::string bin = payload();
  // Only the rc binary is served, with no manifest, so the download must come from the rc path.
  FileServer server(std::map<std::string, std::string>{{"/download/agent/rc/wexlam-agent-linux-x64", bin}});
  auto o = options();
  // When the directory is reported as not writable, the download is kept in tempDir and returned
  // as ErrPermissionRequired with both paths, so a caller can move it with higher rights.
  o.canWriteToDir = [](std::string_view) { return false; };
  auto st = perform(server, "rc", o);
  ASSERT_FALSE(st);
  // As yields null when the error is of another type, which the next assertion catches along with
  // its message.
  const auto* perm = runtime::As<ErrPermissionRequired>(st.error());
  ASSERT_NE(perm, nullptr) << st.error().Message();
  EXPECT_EQ(perm->DestPath, exe);
  EXPECT_EQ(fs::path(perm->TempPath).parent_path(), fs::path(tmp.path() + "/tmpdir"));
  EXPECT_EQ(fs::path(perm->TempPath).filename().string().rfind("wexlam-agent-update-", 0), 0u);
  EXPECT_EQ(st.error().Message(), "permission denied: move " + perm->TempPath + " to " + exe);
  // The kept file must be the complete download.
  EXPECT_EQ(readFile(perm->TempPath), bin);
  EXPECT_TRUE(untouched());
}

// Only the move of exe.tmp fails; every other rename is real, including the one that puts the
// backup back.
TEST_F(PerformUpdateTest, FailedSecondRenamePutsTheOldExecutableBack) {
  const std::string bin = payload();
  FileServer server(std::map<std::string, std::string>{{kBinary, bin}});
  auto o = options();
  o.rename = [](const std::string& from, const std::string& to) -> runtime::Status {
    if (from.ends_with(".tmp")) return runtime::Fail(runtime::NewError("injected failure"));
    if (::rename(from.c_str(), to.c_str()) != 0) return runtime::Fail(runtime::ErrnoError(errno));
    return runtime::Ok();
  };
  auto st = perform(server, "latest", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to move new binary in place: injected failure");
  // The old content is back at the executable path and no .old file remains, so the backup was
  // moved back rather than copied.
  EXPECT_EQ(readFile(exe), "OLD");
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

// Runs once with a writable directory and once with a non-writable one, since each path keeps the
// download in a different place before installing.
TEST_F(PerformUpdateTest, ReleaseThatIsNotTheAnnouncedVersionIsRemoved) {
  const std::string bin = payload();
  for (bool writable : {true, false}) {
    FileServer server(std::map<std::string, std::string>{{kBinary, bin}});
    auto o = options();
    o.canWriteToDir = [writable](std::string_view) { return writable; };
    versionVerdict = runtime::Fail(runtime::NewError("the downloaded executable reports v0.0.4, not v9.9.9: not installed"));
    auto st = perform(server, "latest", o);
    ASSERT_FALSE(st) << writable;
    // The checker's message is passed on unchanged.
    EXPECT_EQ(st.error().Message(), "the downloaded executable reports v0.0.4, not v9.9.9: not installed");
    // The whole download was asked, as an executable, for the target version.
    EXPECT_EQ(checkedContent, bin);
    EXPECT_TRUE(checkedExecutable);
    EXPECT_EQ(checkedTarget, "v9.9.9");
    EXPECT_TRUE(untouched()) << writable;
    EXPECT_TRUE(fs::is_empty(tmp.path() + "/tmpdir")) << writable;
  }
}

// A symlink at exe.tmp points at an unrelated file before the update; the update must replace the
// link rather than write through it.
TEST_F(PerformUpdateTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const std::string bin = payload();
  writeFile(tmp.path() + "/victim", "VICTIM");
  fs::create_symlink(tmp.path() + "/victim", exe + ".tmp");
  FileServer server(std::map<std::string, std::string>{{kBinary, bin}});
  auto st = perform(server, "latest", options());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(readFile(tmp.path() + "/victim"), "VICTIM");
  EXPECT_EQ(readFile(exe), bin);
  // The executable must be a regular file holding the payload, not the link that had been planted
  // at exe.tmp.
  EXPECT_FALSE(fs::is_symlink(exe));
}

TEST_F(PerformUpdateTest, DownloadOverTheSizeLimitIsStopped) {
  const std::string bin = payload();
  for (bool writable : {true, false}) {
    FileServer server(std::map<std::string, std::string>{{kBinary, bin}});
    auto o = options();
    o.canWriteToDir = [writable](std::string_view) { return writable; };
    // A limit one byte below the payload size: the download is refused after the limit is passed,
    // and nothing stays on disk either way.
    o.maxDownloadBytes = static_cast<int64_t>(bin.size()) - 1;
    auto st = perform(server, "latest", o);
    ASSERT_FALSE(st) << writable;
    EXPECT_EQ(st.error().Message(), "the download from channel latest is larger than the limit of " +
                                        std::to_string(bin.size() - 1) + " bytes");
    EXPECT_TRUE(untouched()) << writable;
    EXPECT_TRUE(fs::is_empty(tmp.path() + "/tmpdir")) << writable;
  }
  // The default limit is 512 MiB, 536870912 bytes.
  EXPECT_EQ(kMaxDownloadBytes, int64_t{512} * 1024 * 1024);
}

// The real probe, on small scripts standing in for downloaded executables.
TEST(VersionProbeTest, RunsTheExecutableWithoutInputOrNetwork) {
  testing::TempDir tmp;
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = tmp.path() + "/" + name;
    // Each script is run by /bin/sh; mode 0700 makes it executable by the test user only.
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0700));
    return path;
  };
  struct Case {
    std::string name, body, want;  // want: "" for success, else the message
  } cases[] = {
      // Standard input at its end, and no network device but loopback.
      {"isolated",
       "[ \"$1\" = version ] || exit 9\nif read line; then echo v0.0.1; exit; fi\n"
       "[ \"$(grep -c : /proc/net/dev)\" = 1 ] || { echo v0.0.2; exit; }\necho 'Wexlam Dev Agent v9.9.9'\n",
       ""},
      {"other version", "echo 'Wexlam Dev Agent v0.0.4 (local)'\n",
       "the downloaded executable reports v0.0.4, not v9.9.9: not installed"},
      {"prefix of the version is not enough", "echo 'Wexlam Dev Agent v9.9.9-rc.1'\n",
       "the downloaded executable reports v9.9.9-rc.1, not v9.9.9: not installed"},
      {"no version", "echo hello\n",
       "the downloaded executable does not report a version (\"hello\"), not v9.9.9: not installed"},
      {"failing", "echo v9.9.9; exit 4\n",
       "the downloaded executable could not tell its version: exit status 4: not installed"},
  };
  // Every script is probed against the target v9.9.9.
  for (const auto& c : cases) {
    auto st = CheckReportedVersion(runtime::Background(), script(c.name, c.body), V("v9.9.9"));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  // A hanging executable is killed when the caller's time is up.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto st = CheckReportedVersion(ctx, script("hang", "sleep 60\n"), V("v9.9.9"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("the downloaded executable could not tell its version: "))
      << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(ExecutableCheckTest, OnlyX8664LinuxExecutables) {
  // The first 64 bytes of /bin/true; with() overwrites bytes at a given offset so each case
  // changes only the field its name gives.
  const std::string real = payload().substr(0, 64);
  auto with = [&](size_t offset, std::string bytes) {
    std::string h = real;
    h.replace(offset, bytes.size(), bytes);
    return h;
  };
  struct Case {
    std::string name;
    std::string header;
    bool ok;
  } cases[] = {
      {"real executable", real, true},
      {"static executable type", with(16, std::string("\x02\x00", 2)), true},
      {"32-bit class", with(4, "\x01"), false},
      {"big-endian", with(5, "\x02"), false},
      {"arm64 machine", with(18, std::string("\xb7\x00", 2)), false},
      {"relocatable object", with(16, std::string("\x01\x00", 2)), false},
      {"other OS ABI", with(7, "\x09"), false},
      {"bad magic", with(1, "XLF"), false},
      {"short header", real.substr(0, 40), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLinuxX8664Executable(c.header), c.ok) << c.name;
}

// --insecure opens the manifest check to an unverified server, never the
// download; the CA file opens both.
TEST(UpdateTlsTest, InsecureCoversTheCheckButNotTheDownload) {
  testing::TempDir tmp;
  // The server certificate is signed by a CA generated for this test only, so by default the
  // client cannot verify it.
  auto certs = testing::TestCerts::Generate(tmp.path());
  const std::string bin = payload();
  writeFile(tmp.path() + "/dl/latest/manifest.json", R"({"version":"9.9.9"})");
  writeFile(tmp.path() + "/dl/latest/wexlam-agent-linux-x64", bin);
  auto server = testing::DevServer::Start({
                                           .downloadsDir = tmp.path() + "/dl",
                                           .tlsCert = certs.serverCert,
                                           .tlsKey = certs.serverKey,
                                           .logDir = tmp.path()});
  ASSERT_TRUE(server);
  const boost::urls::url url(*boost::urls::parse_uri(server->URL()));

  // Role 0 with no token, no CA file and insecure false: the certificate cannot be verified, so
  // the check fails.
  auto refused = CheckForUpdate(runtime::Background(), url, V("v1.0.0"), 0, "", "", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("OPTIONS:"), std::string::npos) << refused.error().Message();

  // The last argument true lets the manifest check pass without verifying the certificate.
  auto found = CheckForUpdate(runtime::Background(), url, V("v1.0.0"), 0, "", "", true);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->version);
  EXPECT_EQ(found->version->String(), "v9.9.9");

  const std::string exe = tmp.path() + "/bin/wexlam-agent";
  writeFile(exe, "OLD");
  InstallOptions o;
  o.executablePath = exe;
  // /bin/true stands in for the release and cannot tell a version.
  o.checkVersion = [](const runtime::Context&, const std::string&, const semver::Version&) { return runtime::Ok(); };
  // An insecure check does not carry over: the download is made without a CA file and must fail,
  // leaving "OLD" in place.
  auto download = PerformUpdate(runtime::Background(), url, *found->version, found->channel, "", "", o);
  ASSERT_FALSE(download);
  EXPECT_NE(download.error().Message().find("OPTIONS:"), std::string::npos) << download.error().Message();
  EXPECT_EQ(readFile(exe), "OLD");

  // The same download with the test CA file verifies the server and installs the payload.
  auto withCA = PerformUpdate(runtime::Background(), url, *found->version, found->channel, "", certs.caCert, o);
  ASSERT_TRUE(withCA) << withCA.error().Message();
  EXPECT_EQ(readFile(exe), bin);
}

}  // namespace
}  // namespace wexlam::update
