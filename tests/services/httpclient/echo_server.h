// A loopback HTTP/1.1 server for the HTTP client tests, on a free port, one
// request per connection. Routes:
//   /echo           200, the whole request (head and body) as the body
//   /redirect/<n>   302 to /redirect/<n-1>; /redirect/0 answers 200 "done"
//   /see-other      303 to /echo
//   /size/<n>       200 with n bytes of 'a'
//   /cut            262143 bytes of 'a' and then a two-byte character
//   /binary         200 with a few bytes that are not UTF-8
//   /text           200 with UTF-8 text
//   /headers        200 with repeated and unsorted header names
//   /hang           answers nothing until the client goes away (counted)
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/tcp_peer.h"

namespace wexlam::testing {

class EchoServer {
 public:
  EchoServer();
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->Port()) + path;
  }
  // Requests that reached the server so far.
  int Requests() const { return requests_.load(); }
  // /hang requests whose client went away before the server gave up.
  int Abandoned() const { return abandoned_.load(); }

  static const std::string& BinaryBody();

 private:
  void serve(TcpConn& conn);
  std::atomic<int> requests_{0};
  std::atomic<int> abandoned_{0};
  std::unique_ptr<TcpListener> listener_;
};

}  // namespace wexlam::testing
