// The login command: verifies a personal access token with the backend and
// stores it only then.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <CLI/CLI.hpp>

#include "cmd/commands.h"
#include "config/config.h"
#include "config/storage/token.h"
#include "core/backend/startup_auth_client.h"
#include "internal/ioutils/console.h"
#include "internal/ioutils/prompt.h"
#include "internal/runtime/context.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::cmd {

namespace {

using namespace std::chrono_literals;
using runtime::Result;

constexpr auto kLoginTimeout = 10s;

// Puts a terminal in raw mode and restores its previous mode when it goes
// out of scope, on every way out of the prompt.
class RawTerminal {
 public:
  static Result<std::unique_ptr<RawTerminal>> Enter(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return runtime::Fail(runtime::ErrnoError(errno));
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return runtime::Fail(runtime::ErrnoError(errno));
    return std::unique_ptr<RawTerminal>(new RawTerminal(fd, saved));
  }
  ~RawTerminal() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  RawTerminal(int fd, termios saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

// While the terminal is raw, the signals that would end the process are
// blocked and taken from a signalfd instead, so the terminal is restored
// before the process ends. Restores the previous signal mask on scope exit.
class StopSignalCatcher {
 public:
  StopSignalCatcher() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set_, sig);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_.Reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~StopSignalCatcher() {
    fd_.Reset();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopSignalCatcher(const StopSignalCatcher&) = delete;
  StopSignalCatcher& operator=(const StopSignalCatcher&) = delete;

  int Fd() const { return fd_.Get(); }
  // The signal that arrived, or 0.
  int Take() {
    signalfd_siginfo info{};
    if (::read(fd_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  runtime::UniqueFd fd_;
};

struct MaskedRead {
  Result<std::string> secret;
  int signal = 0;  // a stop signal that interrupted the prompt
};

MaskedRead readMasked(int fd, ioutils::OutputWriter& out) {
  StopSignalCatcher signals;
  auto raw = RawTerminal::Enter(fd);
  if (!raw) return {runtime::Fail(raw.error())};
  std::string collected;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
    int n = ::poll(fds, signals.Fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {collected};
    }
    if (signals.Fd() >= 0 && (fds[1].revents & POLLIN) != 0) {
      if (int sig = signals.Take(); sig != 0) {
        out.Print("\r\n");
        return {runtime::Fail(runtime::NewError("interrupted")), sig};
      }
    }
    if (fds[0].revents == 0) continue;
    unsigned char c = 0;
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return {collected};  // end of input or a read error
    switch (c) {
      case 3:  // Ctrl-C
        out.Print("\r\n");
        return {runtime::Fail(runtime::NewError("interrupted"))};
      case 8:
      case 127:
        if (!collected.empty()) {
          collected.pop_back();
          out.Print("\b \b");
        }
        break;
      case '\n':
      case '\r':
        out.Print("\r\n");
        return {collected};
      default:
        collected.push_back(static_cast<char>(c));
        out.Print("*");
    }
  }
}

// Reads a secret from the terminal fd in raw mode, echoing one "*" per byte.
Result<std::string> readPasswordWithMask(int fd, ioutils::OutputWriter& out) {
  MaskedRead r = readMasked(fd, out);
  // The terminal and the signal mask are restored by now; a stop signal
  // that arrived meanwhile takes its usual effect.
  if (r.signal != 0) ::raise(r.signal);
  return r.secret;
}

// The first blank-separated word of one line of fd.
std::string readFirstWord(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == '\n') break;
    line.push_back(c);
  }
  std::string_view rest = runtime::TrimSpace(line);
  size_t end = rest.find_first_of(" \t\r\v\f");
  return std::string(runtime::TrimSpace(rest.substr(0, end)));
}

bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

int runLogin(const Options& options) {
  ioutils::OutputWriterPtr out = ioutils::NewStdoutWriter();
  ioutils::ErrorWriterPtr errw = ioutils::NewStderrWriter();

  std::string token = options.token;
  if (token.empty()) {
    out->Print("Enter your Wexlam Dev Access Token: ");
    if (ioutils::IsTerminal(STDIN_FILENO)) {
      auto secret = readPasswordWithMask(STDIN_FILENO, *out);
      if (!secret) errw->Fatalf("\nreading token: {}\n", secret.error());
      token = *secret;
    } else {
      token = readFirstWord(STDIN_FILENO);
    }
  }
  token = std::string(runtime::TrimSpace(token));
  if (token.empty()) errw->Fatal("Access token is required.");
  // A token travels in an HTTP header: a line break in it would add header
  // lines of its own to every request, so no control character is taken.
  if (HasControlCharacter(token)) errw->Fatal("Access token must not contain control characters.");

  out->Println("Verifying token...");
  auto cfg = config::LoadBaseConfig(options.insecure);
  if (!cfg) errw->Fatalf("initializing config: {}\n", cfg.error());
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kLoginTimeout);
  auto client = core::backend::NewStartupAuthClient(cfg->RemoteServerURL, cfg->CACertPath, cfg->InsecureSkipTLS);
  if (!client) errw->Fatalf("initializing auth client: {}\n", client.error());
  auto verified = client->VerifyToken(ctx, token);
  if (!verified) errw->Fatalf("Token verification failed: {}\n", verified.error());
  if (auto st = storage::SaveToken(token); !st) errw->Fatalf("saving token: {}\n", st.error());
  out->Printf("Successfully logged in as {}!\n", runtime::Quote(verified->User.Email));
  return 0;
}

}  // namespace

void RegisterLoginCommand(CLI::App& root, CommandContext& ctx) {
  CLI::App* login = root.add_subcommand("login", "Log in to Wexlam Dev using an access token");
  login->footer(
      "Authenticate with the Wexlam Dev Agent by providing a Personal Access Token (PAT).\n"
      "You can generate tokens in your Wexlam Dev dashboard.");
  login->add_option("-t,--token", ctx.options.token, "Access token for authentication");
  login->callback([&ctx] { ctx.exitCode = runLogin(ctx.options); });
}

}  // namespace wexlam::cmd
