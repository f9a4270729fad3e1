#include "tools/devserver/cli.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "internal/runtime/log.h"
#include "tools/devserver/init_dev.h"
#include "tools/devserver/listen_address.h"
#include "tools/devserver/serve.h"

namespace wexlam::devserver {

namespace {

int Fatal(const runtime::Error& err) {
  fmt::print(stderr, "Error: {}\n", err.Message());
  return 1;
}

}  // namespace

int RunCli(int argc, char** argv) {
  CLI::App app{"Wexlam development server: account, gateway and update endpoints for the agent",
               "wexlam-devserver"};
  ServeConfig serve;
  serve.listen = std::string(kDefaultListenAddress);
  std::string logLevel = "info";
  app.add_option("--listen", serve.listen, "Address to listen on, host:port (port 0 picks a free port)")
      ->capture_default_str();
  app.add_option("--users", serve.usersFile, "Users file (JSON; see README.md)");
  app.add_option("--messages", serve.messagesFile, "Gateway messages file (JSON)");
  app.add_option("--downloads-dir", serve.downloadsDir, "Folder with <channel>/manifest.json and executables");
  app.add_option("--tls-cert", serve.tlsCert, "PEM certificate chain; serves HTTPS together with --tls-key");
  app.add_option("--tls-key", serve.tlsKey, "PEM private key");
  app.add_option("--log-level", logLevel, "debug, info, warn or error")->capture_default_str();
  app.require_subcommand(0, 1);

  std::string initDir;
  DevUser user;
  bool force = false;
  CLI::App* initDev = app.add_subcommand(
      "init-dev", "Write <dir>/users.json with one development user and print its new token");
  initDev->add_option("dir", initDir, "Directory for users.json")->required();
  initDev->add_option("--email", user.email, "E-mail of the user")->capture_default_str();
  initDev->add_option("--name", user.name, "Name of the user")->capture_default_str();
  initDev->add_option("--role", user.role, "Role of the user (1 also offers the rc update channel)")
      ->capture_default_str();
  initDev->add_flag("--force", force, "Replace an existing users file (its tokens stop working)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 1;
  }

  if (initDev->parsed()) {
    auto res = InitDev(initDir, user, force);
    if (!res) return Fatal(res.error());
    // The token goes alone to standard output so scripts can capture it;
    // it is shown this once and stored nowhere in the clear.
    fmt::print(stderr, "Created development user {} in {}\n", user.email, res->usersFile);
    fmt::print("{}\n", res->token);
    return 0;
  }

  auto level = runtime::ParseLevel(logLevel);
  if (!level) return Fatal(runtime::Errorf("invalid log level {}", logLevel));
  auto logger = std::make_shared<const runtime::Logger>(*level, std::vector<int>{STDERR_FILENO});
  if (auto st = RunServer(serve, logger); !st) return Fatal(st.error());
  return 0;
}

}  // namespace wexlam::devserver
