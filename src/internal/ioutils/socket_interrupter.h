// Shuts a socket down when a context ends, which makes a blocked connect,
// handshake or read on it return at once. The socket may be created after
// the interrupter fired: Watch then shuts it down immediately.
#pragma once

#include <sys/socket.h>

#include <mutex>

namespace wexlam::ioutils {

class SocketInterrupter {
 public:
  void Watch(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    if (fired_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool fired_ = false;
};

}  // namespace wexlam::ioutils
