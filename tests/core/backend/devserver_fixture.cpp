/*
 * Spawns the wexlam-devserver binary for tests and makes the TLS material and dev users it is
 * started with. Generate runs openssl in a given directory to make a CA and a server certificate
 * signed by that CA. InitDevUser runs the binary's init-dev command and returns its output as a
 * token. Start refuses a port that already answers, spawns the server with its output sent to a
 * log, and polls until the port accepts connections; the destructor stops the process with
 * SIGTERM, then SIGKILL. URL and Log are derived from the options the server was started with.
 */
#include "tests/core/backend/devserver_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The spawned server inherits this process's whole environment through environ.
extern char** environ;

namespace wexlam::testing {

namespace {

// The binary directory comes from WEXLAM_BIN_DIR, or is the current directory when that is unset.
std::string binDir() {
  const char* d = std::getenv("WEXLAM_BIN_DIR");
  return d != nullptr ? d : ".";
}

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

TestCerts TestCerts::Generate(const std::string& dir) {
  TestCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The CA is self-signed, with critical CA:TRUE and certificate-signing usage. The server gets a
  // P-256 key signed by that CA, valid for two days. Any failing step stops the && chain, and run
  // throws.
  run("cd '" + dir + "' && openssl req -x509 " + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Wexlam Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
      " && openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
      " -days 2 -extfile ext.cnf 2>/dev/null");
  return c;
}

std::string DevserverBinary() { return binDir() + "/tools/devserver/wexlam-devserver"; }

// Collects all of stdout and strips trailing CR and LF; stderr is discarded, and the result is
// empty when popen fails.
std::string InitDevUser(const std::string& dir, int role, const std::string& email) {
  std::string cmd = "'" + DevserverBinary() + "' init-dev '" + dir + "' --force --role " + std::to_string(role) +
                    " --email '" + email + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {0};
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::unique_ptr<DevServer> DevServer::Start(const Options& o) {
  // Another server on the port would answer in its place.
  if (portAccepts(o.port)) {
    std::fprintf(stderr, "port %d is already in use\n", o.port);
    return nullptr;
  }
  // Flags with empty values are left out; extraArgs are appended last, as given.
  std::vector<std::string> args{DevserverBinary(), "--listen", "127.0.0.1:" + std::to_string(o.port)};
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
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings in args, so args must outlive the posix_spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (o.logDir.empty() ? std::string("/dev/null") : o.logDir + "/devserver.log");
  // Stdin comes from /dev/null; stdout and stderr both append to one log, or go to /dev/null when
  // no log directory is given.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return nullptr;
  std::unique_ptr<DevServer> s(new DevServer(pid, o));
  // Polls up to 200 times at 25 ms, about 5 s. If the child exits first, pid_ is cleared so the
  // destructor neither signals nor waits on it. On timeout, returning nullptr destroys s, whose
  // destructor stops the child.
  for (int i = 0; i < 200; ++i) {
    if (portAccepts(o.port)) return s;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      s->pid_ = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return nullptr;
}

// Waits up to 200 times at 10 ms, about 2 s, for a clean exit before sending SIGKILL and reaping
// with a blocking wait.
DevServer::~DevServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

// The scheme depends on whether a certificate was given; the host is always 127.0.0.1.
std::string DevServer::URL() const {
  return std::string(options_.tlsCert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(options_.port);
}

// The log is read afresh on each call, so it includes everything written up to now.
std::string DevServer::Log() const {
  if (options_.logDir.empty()) return {};
  std::ifstream in(options_.logDir + "/devserver.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace wexlam::testing
