// Shuts a socket down when a context ends, which makes a blocked connect,
// handshake or read on it return at once. The socket may be created after
// the interrupter fired: Watch then shuts it down immediately.
#pragma once

#include <sys/socket.h>

#include "internal/runtime/mutex.h"

namespace wexlam::ioutils {

class SocketInterrupter {
 public:
  void Watch(int fd) {
    runtime::LockGuard lock(mu_);
    fd_ = fd;
    if (fired_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void Fire() {
    runtime::LockGuard lock(mu_);
    fired_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  runtime::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace wexlam::ioutils
