#include "config/config.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "config/storage/token.h"
#include "internal/runtime/env.h"
#include "internal/runtime/quote.h"

#ifndef WEXLAM_DEFAULT_REMOTE_URL
#define WEXLAM_DEFAULT_REMOTE_URL "https://api.wexlam.dev"
#endif

namespace wexlam::config {
namespace {

// The variable's value with surrounding white space removed, or nullopt when
// it is not set (set but blank gives an empty text).
std::optional<std::string> LookupEnv(std::string_view suffix) {
  std::optional<std::string> v = runtime::LookupEnv(fmt::format("{}_{}", EnvPrefix, suffix));
  if (!v) return std::nullopt;
  return std::string(runtime::TrimSpace(*v));
}

// A decimal integer with an optional sign; anything else, including an empty
// text or a number beyond int, is 0 (which lets the system pick a port).
int ParsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return port;
}

std::string CurrentDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

#ifdef WEXLAM_TEST_BUILD
// A positive whole number of milliseconds from a test setting; anything
// else leaves the built-in value.
std::optional<std::chrono::milliseconds> TestMillis(std::string_view suffix) {
  const auto text = LookupEnv(suffix);
  if (!text) return std::nullopt;
  int ms = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (text->empty() || ec != std::errc() || ptr != text->data() + text->size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}
#endif

}  // namespace

LoadOptions LoadOptions::Defaults() {
  LoadOptions options{storage::BuildProfile(), WEXLAM_DEFAULT_REMOTE_URL, storage::NewSecretServiceKeyring()};
#ifdef WEXLAM_TEST_BUILD
  if (auto url = LookupEnv("TEST_REMOTE_SERVER_URL"); url && !url->empty()) options.DefaultRemoteServerURL = *url;
#endif
  return options;
}

runtime::Result<Config> LoadBaseConfig(bool insecure) {
  return LoadBaseConfig(insecure, LoadOptions::Defaults());
}

runtime::Result<Config> LoadBaseConfig(bool insecure, const LoadOptions& options) {
  const storage::Profile& profile = options.Profile;
  std::string portText = LookupEnv("PORT").value_or(profile.DefaultPort);

  auto url = boost::urls::parse_uri(options.DefaultRemoteServerURL);
  if (!url) {
    return runtime::Fail(runtime::Errorf("invalid {}_REMOTE_SERVER_URL: {}", EnvPrefix,
                                         options.DefaultRemoteServerURL));
  }

  auto settings = storage::LoadUserSettings(profile);
  if (!settings) return runtime::Fail(runtime::Wrap(settings.error(), "loading user settings"));

  // No stored token is not an error here; commands that need one check.
  auto token = storage::TokenStore(profile, options.Keyring).Load();

  Config cfg;
  cfg.Port = ParsePort(portText);
  cfg.SocksPort = LookupEnv("SOCKS_PORT") ? ParsePort(*LookupEnv("SOCKS_PORT")) : kDefaultSocksPort;
  cfg.Version = kAgentVersion;
  cfg.Env = profile.Env;
  cfg.RemoteServerURL = boost::urls::url(*url);
  cfg.Token = token.value_or(std::string());
  cfg.UserSettings = std::make_shared<storage::UserSettings>(*settings);
  cfg.CACertPath = LookupEnv("CA_CERT").value_or(std::string());
  cfg.InsecureSkipTLS = insecure;
#ifdef WEXLAM_TEST_BUILD
  cfg.RelayRetryFirst = TestMillis("TEST_RELAY_RETRY_FIRST_MS");
  cfg.RelayRetryMax = TestMillis("TEST_RELAY_RETRY_MAX_MS");
#endif
  return cfg;
}

runtime::Result<Config> NewConfig(std::string_view harness, std::string_view workspace,
                                  bool insecure) {
  return NewConfig(harness, workspace, insecure, LoadOptions::Defaults());
}

runtime::Result<Config> NewConfig(std::string_view harness, std::string_view workspace,
                                  bool insecure, const LoadOptions& options) {
  auto cfg = LoadBaseConfig(insecure, options);
  if (!cfg) return cfg;
  cfg->WorkspaceDefaultDir = workspace.empty() ? CurrentDir() : std::string(workspace);
  auto h = ParseHarnessFlag(harness);
  if (!h) return runtime::Fail(h.error());
  cfg->Harness = *h;
  return cfg;
}

}  // namespace wexlam::config
