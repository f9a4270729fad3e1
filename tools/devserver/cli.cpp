/*
 * Builds the wexlam-devserver command line with CLI11. It then either runs the init-dev subcommand
 * or turns the parsed options into a ServeConfig and runs the server. Options write straight into
 * ServeConfig fields or into locals. Values that need conversion or checking (ping seconds, the
 * upgrade-required text, the log level) are applied only after parsing succeeds and only on the
 * serve path. Every failure reaches standard error as "Error: ..." with exit status 1.
 */
#include "tools/devserver/cli.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "internal/runtime/log.h"
#include "tools/devserver/init_dev.h"
#include "tools/devserver/listen_address.h"
#include "tools/devserver/relay_limits.h"
#include "tools/devserver/serve.h"

namespace wexlam::devserver {

namespace {

// Prints the error's message to standard error and yields exit status 1, so a caller can return it
// directly.
int Fatal(const runtime::Error& err) {
  fmt::print(stderr, "Error: {}\n", err.Message());
  return 1;
}

}  // namespace

int RunCli(int argc, char** argv) {
  CLI::App app{"Wexlam development server: account, gateway and update endpoints and the relay for the agent",
               "wexlam-devserver"};
  // listen starts at kDefaultListenAddress; CLI11 overwrites it only when --listen is given, and
  // capture_default_str shows that default in the help text.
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

  // The interval is taken as fractional seconds, seeded from kDefaultPingInterval so help shows
  // the default; PositiveNumber rejects zero and negative values at parse time, before the value
  // is converted below.
  double pingSeconds = std::chrono::duration<double>(kDefaultPingInterval).count();
  app.add_option("--ping-interval", pingSeconds,
                 "Seconds between relay pings when idle; an agent silent for 3 intervals is disconnected")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--bridge", serve.bridges,
                 "<host:port>=<agent id>:<p|s>: each connection to host:port becomes a proxy (p) or SOCKS5 (s) "
                 "session of that agent (repeatable)");
  // Every fault option writes into serve.relay.faults through this reference.
  RelayFaults& faults = serve.relay.faults;
  app.add_option("--fault-drop-after", faults.dropAfterFrames,
                 "Drop the agent tunnel after it has carried this many relay frames (0: never)");
  app.add_option("--fault-drop-limit", faults.dropLimit, "How many tunnels --fault-drop-after drops (0: all)")
      ->capture_default_str();
  app.add_option("--fault-duplicate-every", faults.duplicateEvery, "Send every Nth numbered relay frame twice");
  app.add_option("--fault-replay-every", faults.replayEvery,
                 "After every Nth numbered relay frame, send the frames before it again");
  std::string upgradeRequired;
  // The option object is kept so that an explicitly given empty text can be told apart from the
  // option being absent.
  CLI::Option* upgradeOpt = app.add_option("--fault-upgrade-required", upgradeRequired,
                                           "Answer every /relay/agent upgrade with 426 and this text");
  // Zero or one subcommand; with none, the server runs.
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

  // --help raises CallForHelp, whose exit status comes from app.exit; any other parse error is
  // printed by app.exit and always gives 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 1;
  }

  // init-dev short-circuits: the serve options, log level and ping interval are ignored and no
  // server starts.
  if (initDev->parsed()) {
    auto res = InitDev(initDir, user, force);
    if (!res) return Fatal(res.error());
    // The token goes alone to standard output so scripts can capture it;
    // it is shown this once and stored nowhere in the clear.
    fmt::print(stderr, "Created development user {} in {}\n", user.email, res->usersFile);
    fmt::print("{}\n", res->token);
    return 0;
  }

  // Converted only on the serve path, from double seconds to the runtime clock's duration; e.g.
  // 2.5 becomes 2.5 s in Clock ticks, truncated by duration_cast if the tick is coarser.
  serve.relay.pingInterval =
      std::chrono::duration_cast<runtime::Clock::duration>(std::chrono::duration<double>(pingSeconds));
  // Set only when the option appeared, so an empty string passed explicitly still makes upgrades
  // answer 426.
  if (upgradeOpt->count() > 0) faults.upgradeRequiredBody = upgradeRequired;

  auto level = runtime::ParseLevel(logLevel);
  if (!level) return Fatal(runtime::Errorf("invalid log level {}", logLevel));
  // Log lines go to standard error only, leaving standard output to the init-dev token.
  auto logger = std::make_shared<const runtime::Logger>(*level, std::vector<int>{STDERR_FILENO});
  // Any error from the server run becomes exit status 1.
  if (auto st = RunServer(serve, logger); !st) return Fatal(st.error());
  return 0;
}

}  // namespace wexlam::devserver
