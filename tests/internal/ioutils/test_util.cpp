/*
 * Gives the ioutils tests a scratch directory that is deleted with its contents when it goes out
 * of scope, whole-descriptor and whole-file reads, file writes, directory listing, and a way to
 * run a program without a shell. RunProgram drains the child's standard output through a pipe with
 * ReadAll before it waits for the child, so a child that writes more than the pipe holds is not
 * left blocked.
 */
#include "test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wexlam::ioutils::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six trailing X characters in
  // place, which is why the template is a mutable std::string passed through data().
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ioutils-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor; such a
  // failure leaves the directory behind.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error ends the loop the same way end of
    // input does, returning what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // trunc replaces any earlier contents, and binary mode writes the bytes without newline
  // translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator never yields "." or "..", and its order is unspecified, so callers get the
  // names in no particular order.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

RunResult RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  // In the child, standard output becomes the pipe's write end and both original descriptors are
  // closed, so the parent sees end of input once the child exits.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    // execv takes non-const char pointers, but the strings are not modified; it does no PATH
    // search, so argv[0] must be a path to the program, and the array must end in nullptr.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  RunResult r;
  // The parent has already closed its copy of the write end; without that, ReadAll would never see
  // end of input.
  r.out = ReadAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit gives its status; termination by a signal gives -1, while a failed exec
  // shows up as exit code 127.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace wexlam::ioutils::testing
