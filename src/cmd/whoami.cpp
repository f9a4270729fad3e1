// The whoami command: shows whom the stored token belongs to. The only
// command whose failures go back to the parser (exit status 1).
#include <CLI/CLI.hpp>

#include "cmd/commands.h"
#include "config/config.h"
#include "config/storage/token.h"
#include "core/backend/startup_auth_client.h"
#include "internal/ioutils/console.h"
#include "internal/runtime/context.h"

namespace wexlam::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kWhoamiTimeout = 10s;

runtime::Status runWhoami(const Options& options, ioutils::OutputWriter& out) {
  auto cfg = config::LoadBaseConfig(options.insecure);
  if (!cfg) return runtime::Fail(runtime::Wrap(cfg.error(), "initializing config"));
  if (cfg->Token.empty()) return runtime::Fail(storage::ErrNotLoggedIn);
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kWhoamiTimeout);
  auto client = core::backend::NewStartupAuthClient(cfg->RemoteServerURL, cfg->CACertPath, cfg->InsecureSkipTLS);
  if (!client) return runtime::Fail(runtime::Wrap(client.error(), "initializing auth client"));
  auto verified = client->VerifyToken(ctx, cfg->Token);
  if (!verified) return runtime::Fail(runtime::Wrap(verified.error(), "Verifying status failed"));
  out.Printf("User: {}\n", verified->User.Email);
  return runtime::Ok();
}

}  // namespace

void RegisterWhoamiCommand(CLI::App& root, CommandContext& ctx) {
  CLI::App* whoami = root.add_subcommand("whoami", "Print the user associated with the stored access token");
  whoami->footer("Print the user (e-mail address) that the stored access token belongs to.");
  whoami->callback([&ctx] {
    ioutils::OutputWriterPtr out = ioutils::NewStdoutWriter();
    if (auto st = runWhoami(ctx.options, *out); !st) {
      // Reported the way the parser reports its own errors, without usage.
      ioutils::NewStderrWriter()->Errorln(st.error().Message());
      ctx.exitCode = 1;
    }
  });
}

}  // namespace wexlam::cmd
