// Runs the update flows of the agent with a production configuration against
// a given server, so that tests can exercise them although the agent under
// test is a local build (where updates are switched off).
//   update_driver <remote URL> update|startup [readonly]
// "readonly" makes the executable's directory count as not writable.
#include <boost/url/parse.hpp>

#include "cmd/update_helpers.h"
#include "config/config.h"
#include "internal/ioutils/console.h"

int main(int argc, char** argv) {
  using namespace wexlam;
  if (argc < 3) return 2;
  auto out = ioutils::NewStdoutWriter();
  auto errw = ioutils::NewStderrWriter();
  auto cfg = config::LoadBaseConfig(false);
  if (!cfg) errw->Fatalf("initializing config: {}\n", cfg.error());
  cfg->Env = "production";
  cfg->RemoteServerURL = boost::urls::url(*boost::urls::parse_uri(argv[1]));
  update::InstallOptions install;
  if (argc > 3 && std::string_view(argv[3]) == "readonly") {
    install.canWriteToDir = [](std::string_view) { return false; };
  }
  if (std::string_view(argv[2]) == "update") return cmd::RunUpdate(*cfg, *out, *errw, install);
  cmd::StartupUpdateCheck(*cfg, *out, *errw, install);
  out->Println("start goes on");
  return 0;
}
