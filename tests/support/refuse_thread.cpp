// Fault injection for tests, loaded with LD_PRELOAD: the system refuses one
// thread start of the process, as it does at its thread or memory limits.
//
//   WEXLAM_TEST_REFUSE_THREAD=N  the N-th call of pthread_create in the
//                                process (counted from 1) fails with EAGAIN;
//                                every other call goes through.
//   WEXLAM_TEST_REFUSE_THREAD_ON=main|other
//                                count only the calls made on the process's
//                                main thread, or only those made on others:
//                                the main thread's starts come in a fixed
//                                order, while other threads' interleave.
//   WEXLAM_TEST_THREAD_LOG=path  each call appends a line to path: its
//                                number, "main" or "other", and "refused"
//                                for the refused one, so a test sees how many
//                                threads were started and when the refusal
//                                happened.
//
// The library acts on the process it was loaded into only: it takes these
// variables and LD_PRELOAD out of the environment at load time, so the
// children of that process (shells, tools, git) run without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Set once at load time, before the process has a second thread.
unsigned long refuseAt = 0;  // 0: refuse none
enum class Count { kAll, kMain, kOther } counted = Count::kAll;
char logPath[4096] = "";
std::atomic<CreateFn> realCreate{nullptr};
std::atomic<unsigned long> calls{0}, mainCalls{0}, otherCalls{0};

CreateFn Real() {
  CreateFn fn = realCreate.load();
  if (fn == nullptr) {
    fn = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    realCreate.store(fn);
  }
  return fn;
}

// One write per line on a descriptor opened for appending, so lines of
// concurrent calls never interleave.
void LogCall(unsigned long n, bool onMain, bool refused) {
  if (logPath[0] == '\0') return;
  const int fd = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  const int len =
      std::snprintf(line, sizeof line, "%lu %s%s\n", n, onMain ? "main" : "other", refused ? " refused" : "");
  (void)!::write(fd, line, static_cast<size_t>(len));
  ::close(fd);
}

__attribute__((constructor)) void Load() {
  if (const char* n = std::getenv("WEXLAM_TEST_REFUSE_THREAD")) refuseAt = std::strtoul(n, nullptr, 10);
  if (const char* on = std::getenv("WEXLAM_TEST_REFUSE_THREAD_ON")) {
    if (std::strcmp(on, "main") == 0) counted = Count::kMain;
    if (std::strcmp(on, "other") == 0) counted = Count::kOther;
  }
  if (const char* p = std::getenv("WEXLAM_TEST_THREAD_LOG"); p != nullptr && std::strlen(p) < sizeof logPath) {
    std::strcpy(logPath, p);
  }
  ::unsetenv("WEXLAM_TEST_REFUSE_THREAD");
  ::unsetenv("WEXLAM_TEST_REFUSE_THREAD_ON");
  ::unsetenv("WEXLAM_TEST_THREAD_LOG");
  ::unsetenv("LD_PRELOAD");
  Real();
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const bool onMain = ::gettid() == ::getpid();
  const unsigned long n = calls.fetch_add(1) + 1;
  const unsigned long k = (onMain ? mainCalls : otherCalls).fetch_add(1) + 1;
  bool refuse = false;
  switch (counted) {
    case Count::kAll: refuse = n == refuseAt; break;
    case Count::kMain: refuse = onMain && k == refuseAt; break;
    case Count::kOther: refuse = !onMain && k == refuseAt; break;
  }
  LogCall(n, onMain, refuse);
  if (refuse) return EAGAIN;
  CreateFn real = Real();
  if (real == nullptr) return EAGAIN;
  return real(thread, attr, start, arg);
}
