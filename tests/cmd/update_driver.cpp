// Runs the update flows of the agent with a production configuration against
// a given server, so that tests can exercise them although the agent under
// test is a local build (where updates are switched off).
//   update_driver <remote URL> update|startup [readonly]
//   update_driver version
// "readonly" makes the executable's directory count as not writable.
// `version` answers as the agent does, with the version of
// UPDATE_DRIVER_CLAIMS when that is set (a release that lies about itself).
// A driver restarted more than UPDATE_DRIVER_MAX_STARTS times in a row (5
// when unset) stops with status 3, so a restart loop ends the test instead
// of running for ever.
#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>

#include "cmd/update_helpers.h"
#include "config/config.h"
#include "internal/ioutils/console.h"

int main(int argc, char** argv) {
  using namespace wexlam;
  auto out = ioutils::NewStdoutWriter();
  auto errw = ioutils::NewStderrWriter();
  auto cfg = config::LoadBaseConfig(false);
  if (!cfg) errw->Fatalf("initializing config: {}\n", cfg.error());
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    const char* claims = std::getenv("UPDATE_DRIVER_CLAIMS");
    out->Printf("Wexlam Dev Agent {}\n", claims != nullptr ? std::string(claims) : cfg->Version.String());
    return 0;
  }
  if (argc < 3) return 2;
  const char* startsEnv = std::getenv("UPDATE_DRIVER_STARTS");
  const int starts = (startsEnv != nullptr ? std::atoi(startsEnv) : 0) + 1;
  const char* maxEnv = std::getenv("UPDATE_DRIVER_MAX_STARTS");
  if (starts > (maxEnv != nullptr ? std::atoi(maxEnv) : 5)) {
    errw->Errorf("restart loop: started {} times\n", starts);
    return 3;
  }
  ::setenv("UPDATE_DRIVER_STARTS", std::to_string(starts).c_str(), 1);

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
