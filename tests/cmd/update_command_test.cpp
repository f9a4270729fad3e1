// The update command and the start-up check, driven through a copy of the
// update driver standing in for the installed agent.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tests/support/agent_runner.h"
#include "tests/support/devserver.h"
#include "tests/core/backend/test_http_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte, so an executable can be compared exactly with the copy it
// should equal; a file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the digest as 64 lowercase hex characters, two per byte, which is the form the manifests
// carry; buf holds two digits plus the terminator snprintf writes.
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

// Each test gets a fresh root with home, bin and tmp, and a copy of the update driver placed as
// bin/wexlam-agent. The update then replaces a file the test owns, and driverBytes records what
// that file held beforehand.
class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/tmp");
    exe = root + "/bin/wexlam-agent";
    fs::copy_file(BinDir() + "/tests/cmd/update_driver", exe);
    // The copy must be executable, because the update runs it and the restart execs whatever ends
    // up at this path.
    fs::permissions(exe, fs::perms(0755));
    driverBytes = readFile(exe);
    payload = readFile(BinDir() + "/tests/cmd/update_payload");
    env = PrivateEnv(root);
    // Downloads are staged under root/tmp, which is why the permission errors below name a file
    // there and why tests can require that directory to be empty afterwards.
    env["TMPDIR"] = root + "/tmp";
  }

  // Answers only the manifest and binary paths of the latest channel and gives 404 for anything
  // else. The lambda copies both strings, so they outlive the call, and calling Serve again
  // replaces the server and its URL.
  void Serve(const std::string& manifest, const std::string& binary) {
    server = std::make_unique<TestHttpServer>([manifest, binary](const SeenRequest& r) {
      if (r.target == "/download/agent/latest/manifest.json") return CannedResponse{200, "OK", manifest, {}};
      if (r.target == "/download/agent/latest/wexlam-agent-linux-x64") return CannedResponse{200, "OK", binary, {}};
      return CannedResponse{404, "Not Found", "", {}};
    });
  }
  // Offers 9.9.9, above the driver's v0.0.4, with the checksum of the payload, so downloading the
  // payload passes the check.
  std::string GoodManifest() { return R"({"version":"9.9.9","sha256":")" + sha256Hex(payload) + "\"}"; }

  // The driver takes the URL, then the mode, then optionally "readonly"; the extra argument is
  // added only when it is non-empty. input is what the prompts read.
  RunResult Run(const std::string& mode, const std::string& input = "", const std::string& extra = "") {
    std::vector<std::string> argv{exe, server->URL(), mode};
    if (!extra.empty()) argv.push_back(extra);
    return RunProgram(argv, env, input, root);
  }

  TempDir tmp;
  std::string root, exe, driverBytes, payload;
  std::map<std::string, std::string> env;
  std::unique_ptr<TestHttpServer> server;
};

// On success the payload takes the executable's place, the driver is kept beside it as .old, and
// the restart runs the new file with the same arguments, which is where the last output line comes
// from.
TEST_F(UpdateCommandTest, InstallsBesideTheExecutableAndRestartsIt) {
  Serve(GoodManifest(), payload);
  auto r = Run("update");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Checking for updates...\n"
            "A new version is available: v9.9.9 (channel: latest). Current version: v0.0.4\n"
            "Updating...\n"
            "Wexlam Dev Agent updated successfully to v9.9.9\n"
            "Restarting agent...\n"
            "new version running: " + server->URL() + " update\n");
  EXPECT_EQ(readFile(exe), payload);
  EXPECT_EQ(readFile(exe + ".old"), driverBytes);
}

TEST_F(UpdateCommandTest, AlreadyUpToDate) {
  // The offered version equals the running one, so nothing is downloaded and the manifest needs no
  // checksum.
  Serve(R"({"version":"0.0.4"})", payload);
  auto r = Run("update");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Checking for updates...\nWexlam Dev Agent is already up to date.\n");
}

TEST_F(UpdateCommandTest, RefusedDownloadLeavesTheAgentAlone) {
  // The manifest carries the hash of a different string, so the payload's hash cannot match it;
  // the error reports both hashes.
  Serve(R"({"version":"9.9.9","sha256":")" + sha256Hex("something else") + "\"}", payload);
  auto r = Run("update");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to update: checksum mismatch for the download from channel latest: expected sha256 " +
                sha256Hex("something else") + ", got " + sha256Hex(payload) +
                ". Continuing with current version.\nError: Update failed\n");
  // Neither the executable nor a .old exists in changed form, so the checksum is checked before
  // anything is moved.
  EXPECT_EQ(readFile(exe), driverBytes);
  EXPECT_FALSE(fs::exists(exe + ".old"));
}

TEST_F(UpdateCommandTest, NotWritableDirectoryIsFinishedWithSudo) {
  Serve(GoodManifest(), payload);
  // A sudo that logs its arguments and runs them as they are.
  fs::create_directories(root + "/fakebin");
  // The script appends its arguments to sudo.log, each followed by "|", ends the call with a
  // newline, and then runs the command.
  std::ofstream(root + "/fakebin/sudo") << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << root << "/sudo.log'\n"
                                        << "echo >> '" << root << "/sudo.log'\nexec \"$@\"\n";
  fs::permissions(root + "/fakebin/sudo", fs::perms(0755));
  // Putting fakebin first makes this script the sudo that is found.
  env["PATH"] = root + "/fakebin:" + std::string(std::getenv("PATH"));

  // "readonly" makes the directory count as not writable, and answering "n" declines elevation.
  auto declined = Run("update", "n\n", "readonly");
  EXPECT_EQ(declined.code, 1);
  EXPECT_NE(declined.out.find("Insufficient permissions to complete the update. Would you like to attempt to "
                              "elevate and complete the installation? [Y/n]: "),
            std::string::npos)
      << declined.out;
  // An rfind from position 0 is a starts-with test; the staged file's name has an unfixed suffix,
  // so only its prefix is compared.
  EXPECT_EQ(declined.err.rfind("Error: Failed to update: permission denied: move " + root + "/tmp/wexlam-agent-update-", 0),
            0u)
      << declined.err;
  // The missing log shows sudo was never run after the refusal.
  EXPECT_FALSE(fs::exists(root + "/sudo.log"));
  EXPECT_EQ(readFile(exe), driverBytes);
  // The declined run leaves its staged download behind; clearing it lets the final emptiness check
  // speak for the accepted run alone.
  for (const auto& f : fs::directory_iterator(root + "/tmp")) fs::remove(f.path());

  auto accepted = Run("update", "y\n", "readonly");
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("[Y/n]: Wexlam Dev Agent updated successfully to v9.9.9\nRestarting agent...\n"
                              "new version running: " + server->URL() + " update readonly\n"),
            std::string::npos)
      << accepted.out;
  EXPECT_EQ(readFile(exe), payload);
  const std::string log = readFile(root + "/sudo.log");
  // With the script above, the log reads "mv|<staged file>|<exe>|" on one line and
  // "chmod|+x|<exe>|" on the next, so both the move and the chmod went through sudo.
  EXPECT_EQ(log.rfind("mv|" + root + "/tmp/wexlam-agent-update-", 0), 0u) << log;
  EXPECT_NE(log.find("|" + exe + "|\nchmod|+x|" + exe + "|\n"), std::string::npos) << log;
  // The staged file was moved into place, so nothing is left in tmp.
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
}

TEST_F(UpdateCommandTest, StartupCheckAsksFirst) {
  Serve(GoodManifest(), payload);
  // The start-up prompt is worded differently from the update command's. Declining still exits 0,
  // and the driver prints "start goes on" after the check.
  auto declined = Run("startup", "n\n");
  EXPECT_EQ(declined.code, 0);
  EXPECT_EQ(declined.out, "A new version is available: v9.9.9 (latest). Do you want to update? [Y/n]: start goes on\n");
  EXPECT_EQ(readFile(exe), driverBytes);

  auto accepted = Run("startup", "\n");  // the default is yes
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(accepted.out,
            "A new version is available: v9.9.9 (latest). Do you want to update? [Y/n]: "
            "Updating to v9.9.9 (latest)...\n"
            "Wexlam Dev Agent updated successfully. Restarting...\n"
            "new version running: " + server->URL() + " startup\n");

  // A failed download is reported and the start goes on.
  fs::copy_file(BinDir() + "/tests/cmd/update_driver", exe, fs::copy_options::overwrite_existing);
  // The executable was put back to the driver just above. The new server serves an HTML page as
  // the binary, and the start-up check rejects it as not an x86-64 Linux executable but still lets
  // the start continue with exit code 0.
  Serve(GoodManifest(), "<html>maintenance</html>");
  auto failed = Run("startup", "y\n");
  EXPECT_EQ(failed.code, 0);
  EXPECT_TRUE(failed.out.ends_with("Updating to v9.9.9 (latest)...\nstart goes on\n")) << failed.out;
  // Unlike the update command, the start-up path adds no "Update failed" line.
  EXPECT_EQ(failed.err,
            "Error: Failed to update: downloaded file from channel latest is not an x86-64 Linux executable. "
            "Continuing with current version.\n");
}

TEST_F(UpdateCommandTest, ProgressLineOnlyOnATerminal) {
  Serve(GoodManifest(), payload);
  // Runs under a pseudo-terminal, which turns each "\n" into "\r\n". Each rewrite of the progress
  // line starts with a bare "\r".
  PtyProgram onTerminal({exe, server->URL(), "update"}, env, root);
  EXPECT_EQ(onTerminal.Wait(), 0);
  // One line, rewritten in place, ending at 100%.
  EXPECT_NE(onTerminal.Output().find("Updating...\r\n\rDownloading... "), std::string::npos) << onTerminal.Output();
  EXPECT_NE(onTerminal.Output().find("\rDownloading... 100% ("), std::string::npos) << onTerminal.Output();
  EXPECT_NE(onTerminal.Output().find(")\r\nWexlam Dev Agent updated successfully to v9.9.9"), std::string::npos)
      << onTerminal.Output();
}

// Releases published through the development server's downloads folder.
class UpdateChainTest : public UpdateCommandTest {
 protected:
  // Publishes the file at `binary` as release 9.9.9 of the "latest" channel.
  void Publish(const std::string& binary) {
    // Copies the binary and a manifest without a checksum into downloads/latest and starts a
    // development server over that folder. With no checksum, the downloaded file is judged only by
    // the version it reports.
    fs::create_directories(root + "/downloads/latest");
    fs::create_directories(root + "/devlog");
    fs::copy_file(binary, root + "/downloads/latest/wexlam-agent-linux-x64", fs::copy_options::overwrite_existing);
    std::ofstream(root + "/downloads/latest/manifest.json") << R"({"version":"9.9.9"})";
    dev = DevServer::Start({.downloadsDir = root + "/downloads", .logDir = root + "/devlog"});
    ASSERT_TRUE(dev);
  }
  RunResult RunDev(const std::string& mode, const std::string& input = "", const std::string& extra = "") {
    // Same as Run, but against the development server.
    std::vector<std::string> argv{exe, dev->URL(), mode};
    if (!extra.empty()) argv.push_back(extra);
    return RunProgram(argv, env, input, root);
  }
  // Downloads of the executable the server has answered.
  int Downloads() const {
    // Counts occurrences of the quoted binary path in the server log. The quotes keep manifest
    // requests out of the count, and searching again from one past each hit stops a hit from being
    // counted twice; a log with two such requests gives 2.
    const std::string log = dev->Log();
    int n = 0;
    for (size_t at = 0; (at = log.find("\"/download/agent/latest/wexlam-agent-linux-x64\"", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  }
  // A sudo that runs its arguments as they are.
  void FakeSudo() {
    fs::create_directories(root + "/fakebin");
    // This sudo logs nothing; it only runs its arguments.
    std::ofstream(root + "/fakebin/sudo") << "#!/bin/sh\nexec \"$@\"\n";
    fs::permissions(root + "/fakebin/sudo", fs::perms(0755));
    env["PATH"] = root + "/fakebin:" + std::string(std::getenv("PATH"));
  }

  std::unique_ptr<DevServer> dev;
};

// The current executable published as a higher version: refused after one
// download, by `update`, by the start-up check and on the sudo path.
TEST_F(UpdateChainTest, MislabeledReleaseIsRefusedAfterOneDownload) {
  // The driver itself is published as 9.9.9, but it answers `version` with v0.0.4, so the version
  // check refuses it.
  Publish(BinDir() + "/tests/cmd/update_driver");
  // The sudo is in place so that, if elevation were offered, it would succeed; the readonly run
  // checks that it is never offered.
  FakeSudo();
  const std::string refusal = "the downloaded executable reports v0.0.4, not v9.9.9: not installed";

  auto update = RunDev("update");
  EXPECT_EQ(update.code, 1);
  EXPECT_EQ(update.err, "Error: Failed to update: " + refusal + ". Continuing with current version.\nError: Update failed\n");
  // The count is cumulative across the three runs (1, 2, 3), so each run downloads exactly once.
  EXPECT_EQ(Downloads(), 1);

  // An empty answer accepts, because the default is yes.
  auto start = RunDev("startup", "\n");
  EXPECT_EQ(start.code, 0);
  EXPECT_TRUE(start.out.ends_with("Updating to v9.9.9 (latest)...\nstart goes on\n")) << start.out;
  EXPECT_EQ(start.err, "Error: Failed to update: " + refusal + ". Continuing with current version.\n");
  EXPECT_EQ(Downloads(), 2);

  // Refused before sudo is offered.
  auto readonly = RunDev("update", "y\n", "readonly");
  EXPECT_EQ(readonly.code, 1);
  EXPECT_EQ(readonly.out.find("Insufficient permissions"), std::string::npos) << readonly.out;
  EXPECT_EQ(readonly.err, update.err);
  EXPECT_EQ(Downloads(), 3);

  // Nothing was replaced and nothing was left beside the executable or in the staging directory.
  EXPECT_EQ(readFile(exe), driverBytes);
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_FALSE(fs::exists(exe + ".tmp"));
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
}

TEST_F(UpdateChainTest, CorrectReleaseInstallsAndRestartsOnce) {
  // The payload reports v9.9.9, so it passes the version check and is installed.
  Publish(BinDir() + "/tests/cmd/update_payload");
  auto r = RunDev("update");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Wexlam Dev Agent updated successfully to v9.9.9\nRestarting agent...\n"
                              "new version running: " + dev->URL() + " update\n"))
      << r.out;
  EXPECT_EQ(readFile(exe), payload);
  // One download in total means the restarted payload fetched nothing again.
  EXPECT_EQ(Downloads(), 1);
}

// A release that passes the version check (it claims v9.9.9) but is still
// the old agent: the restarted process does not install v9.9.9 again.
TEST_F(UpdateChainTest, RestartedProcessDoesNotUpdateToTheSameVersionAgain) {
  Publish(BinDir() + "/tests/cmd/update_driver");
  FakeSudo();
  // With this set, the driver claims v9.9.9 and passes the version check. The restarted driver,
  // still v0.0.4 by its configuration, then refuses to install the same version a second time.
  env["UPDATE_DRIVER_CLAIMS"] = "v9.9.9";
  const std::string again = "this agent was restarted to run v9.9.9, but it is still v0.0.4: not updating to v9.9.9 again";
  // Each row is one entry path. Plain update and readonly update exit 1 with the bare message,
  // while start-up exits 0 and adds "Continuing with current version.".
  struct Case {
    std::string mode, input, extra;
    int code;
    std::string err;
  } cases[] = {
      {"update", "", "", 1, "Error: " + again + "\n"},
      {"startup", "\n", "", 0, "Error: " + again + ". Continuing with current version.\n"},
      {"update", "y\n", "readonly", 1, "Error: " + again + "\n"},
  };
  int downloads = 0;
  for (const auto& c : cases) {
    // Puts the driver back at the executable's path, so every case starts from the same file.
    fs::copy_file(BinDir() + "/tests/cmd/update_driver", exe, fs::copy_options::overwrite_existing);
    auto r = RunDev(c.mode, c.input, c.extra);
    const std::string what = c.mode + " " + c.extra;
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << what;
    // The expected count grows by one per case, so the restarted process never downloads again.
    EXPECT_EQ(Downloads(), ++downloads) << what;
    // The restarted process carried on.
    if (c.mode == "startup") { EXPECT_TRUE(r.out.ends_with("Restarting...\nstart goes on\n")) << r.out; }
  }
}

}  // namespace
}  // namespace wexlam::testing
