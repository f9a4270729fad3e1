// A minimal HTTP/1.1 server on 127.0.0.1 for client tests: one connection at
// a time, one request per connection, answers from a handler, and a record
// of every request received.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wexlam::testing {

struct SeenRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
};

struct CannedResponse {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class TestHttpServer {
 public:
  using Handler = std::function<CannedResponse(const SeenRequest&)>;

  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> Requests() const;

 private:
  void Serve();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace wexlam::testing
