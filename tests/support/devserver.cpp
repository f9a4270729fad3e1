/*
 * Starts the development server and learns its ports from its own output, with two helpers that
 * run commands through the shell: making a test CA and a server certificate with the openssl
 * command line, and creating a development user whose token is printed. DevServer::Start builds
 * the command line from Options, spawns the server with both output streams appended to one log
 * file, then polls the part of that log written since this start until a listening line and one
 * bridge line per requested bridge appear. The ports are then read through the accessors, and URL
 * picks https when a certificate was given.
 */
#include "tests/support/devserver.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/eventually.h"

namespace wexlam::testing {

namespace {

using namespace std::chrono_literals;

// Throwing stops Generate at the first failed step instead of returning paths to files that were
// never written.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// The ports in the lines "<prefix>...:<port>" of `log`, in order.
std::vector<int> PrintedPorts(const std::string& log, const std::string& prefix) {
  std::vector<int> ports;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + prefix.size())) {
    const size_t end = log.find('\n', at);
    // A line still being written is skipped, so "...:40" of a future "...:4000" is never read as
    // port 40.
    if (end == std::string::npos) break;  // not complete yet
    const std::string line = log.substr(at, end - at);
    ports.push_back(std::atoi(line.c_str() + line.rfind(':') + 1));
  }
  return ports;
}

}  // namespace

TestCerts TestCerts::Generate(const std::string& dir) {
  TestCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Three steps chained with && in dir: a self-signed CA key and certificate, a server key and
  // signing request, then the CA signs that request with the extension file; keys are P-256
  // without a passphrase and certificates last two days.
  run("cd '" + dir + "' && openssl req -x509 " + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Wexlam Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
      " && openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
      " -days 2 -extfile ext.cnf 2>/dev/null");
  return c;
}

std::string DevserverBinary() { return BinDir() + "/tools/devserver/wexlam-devserver"; }

std::string InitDevUser(const std::string& dir, int role, const std::string& email) {
  std::string cmd = "'" + DevserverBinary() + "' init-dev '" + dir + "' --force --role " + std::to_string(role) +
                    " --email '" + email + "' 2>/dev/null";
  // The token is what init-dev prints on standard output; its error output is discarded, and ""
  // comes back when the shell cannot be started.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {0};
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing line breaks are stripped so the token can be used as it stands.
  return out;
}

std::unique_ptr<DevServer> DevServer::Start(const Options& o, std::string* log) {
  std::unique_ptr<DevServer> s(new DevServer());
  s->options_ = o;
  // Either the caller's directory or a temporary one owned by the server and removed with it.
  std::string dir = o.logDir;
  if (dir.empty()) {
    s->ownLogDir_ = std::make_unique<TempDir>();
    dir = s->ownLogDir_->path();
  }
  s->logPath_ = dir + "/devserver.log";
  // Port 0 lets the system choose; the real port is learned from the log.
  std::vector<std::string> args{DevserverBinary(), "--listen", "127.0.0.1:0"};
  auto add = [&](const char* flag, const std::string& v) {
    if (!v.empty()) {
      args.push_back(flag);
      args.push_back(v);
    }
  };
  add("--users", o.usersFile);
  add("--messages", o.messagesFile);
  add("--downloads-dir", o.downloadsDir);
  add("--tls-cert", o.tlsCert);
  add("--tls-key", o.tlsKey);
  for (const auto& bridge : o.bridges) add("--bridge", "127.0.0.1:0=" + bridge);
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  // Standard output (where it says its ports) and error in one file; a
  // restarted server appends to what the first one said.
  const size_t before = ReadWholeFile(s->logPath_).size();
  // Only output past `before` is searched, so a server restarted into the same log directory never
  // picks up the earlier server's ports.
  s->process_ = Spawn(SpawnOptions{
      .argv = args, .outPath = s->logPath_, .errPath = s->logPath_, .appendOutput = true});
  if (s->process_.pid <= 0) return nullptr;

  bool up = Eventually(
      [&] {
        // Ending the wait with port_ still 0 makes the check below fail and hand back the log.
        if (!s->process_.Running()) return true;  // it ended: say why below
        const std::string out = ReadWholeFile(s->logPath_).substr(before);
        const auto ports = PrintedPorts(out, "wexlam-devserver listening on ");
        const auto bridges = PrintedPorts(out, "wexlam-devserver bridge listening on ");
        // Waits for the main port and at least as many bridge lines as bridges were asked for; the
        // first listening line of this run is the port.
        if (ports.empty() || bridges.size() < o.bridges.size()) return false;
        s->port_ = ports.front();
        s->bridgePorts_ = bridges;
        return true;
      },
      20s);
  if (!up || s->port_ == 0) {
    if (log != nullptr) *log = s->Log();
    return nullptr;
  }
  return s;
}

std::string DevServer::URL() const {
  return std::string(options_.tlsCert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string DevServer::Log() const { return ReadWholeFile(logPath_); }

}  // namespace wexlam::testing
