// The agent's configuration, built by every command before it does anything
// else: build-time settings, WEXLAMDEV_* environment variables, the user's
// settings file and the stored access token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "config/harness_flag.h"
#include "config/storage/keyring.h"
#include "config/storage/profile.h"
#include "config/storage/settings.h"
#include "internal/runtime/error.h"
#include "utils/semver/version.h"
#include "wexlam/dev/agent/v1/common.pb.h"

namespace wexlam::config {

// Prefix of every environment variable the agent reads, joined with "_".
inline constexpr std::string_view EnvPrefix = "WEXLAMDEV";

// The SOCKS5 port unless WEXLAMDEV_SOCKS_PORT names another.
inline constexpr int kDefaultSocksPort = 17082;

// The running agent's own version (v0.0.4).
inline constexpr semver::Version kAgentVersion{0, 0, 4, 0, false, false};

using DeployEnvironment = storage::DeployEnvironment;

struct Config {
  int Port = 0;                       // agent HTTP port
  int SocksPort = 0;                  // SOCKS5 port (WEXLAMDEV_SOCKS_PORT; 0 picks a free one)
  semver::Version Version;            // the running agent's version
  DeployEnvironment Env;              // build environment
  std::string WorkspaceDefaultDir;    // set by NewConfig only
  dev::agent::v1::Harness Harness = dev::agent::v1::HARNESS_UNSPECIFIED;  // NewConfig only
  boost::urls::url RemoteServerURL;   // backend and relay base URL
  std::string Token;                  // empty when no token is stored
  std::shared_ptr<storage::UserSettings> UserSettings;
  std::string CACertPath;             // WEXLAMDEV_CA_CERT
  bool InsecureSkipTLS = false;       // --insecure
  // Waits between relay connection attempts (the first one and the most it
  // grows to). Only the test build reads them (WEXLAMDEV_TEST_RELAY_RETRY_
  // FIRST_MS and _MAX_MS); unset, the relay's own fixed delays apply.
  std::optional<std::chrono::milliseconds> RelayRetryFirst;
  std::optional<std::chrono::milliseconds> RelayRetryMax;
};

// What the configuration is built from besides the process environment:
// the build profile, the default backend URL and the keyring. Defaults()
// gives the values this executable was built with and the system keyring.
// In the test build (wexlam-agent-test, compiled with WEXLAM_TEST_BUILD)
// WEXLAMDEV_TEST_REMOTE_SERVER_URL replaces the built-in URL, so a test can
// point the agent at a server on a port it picked; the agents that users
// run never read it.
struct LoadOptions {
  storage::Profile Profile;
  std::string DefaultRemoteServerURL;
  std::shared_ptr<storage::Keyring> Keyring;

  static LoadOptions Defaults();
};

// Everything but the workspace and the harness (for login, logout, version,
// whoami and update). Fails only on an unparsable default URL ("invalid
// WEXLAMDEV_REMOTE_SERVER_URL: <url>") or an unreadable settings file
// ("loading user settings: <cause>"); a missing token leaves Token empty.
runtime::Result<Config> LoadBaseConfig(bool insecure);
runtime::Result<Config> LoadBaseConfig(bool insecure, const LoadOptions& options);

// LoadBaseConfig plus the workspace (as given, or the current directory when
// empty) and the harness from ParseHarnessFlag (for start).
runtime::Result<Config> NewConfig(std::string_view harness, std::string_view workspace,
                                  bool insecure);
runtime::Result<Config> NewConfig(std::string_view harness, std::string_view workspace,
                                  bool insecure, const LoadOptions& options);

}  // namespace wexlam::config
