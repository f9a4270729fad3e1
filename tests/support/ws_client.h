// A blocking WebSocket client for tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wexlam::testing {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:<port><path>; extra request headers may be
  // given. On a refused upgrade, `status` holds the HTTP status.
  static std::unique_ptr<WsClient> Connect(int port, const std::string& path,
                                           const std::map<std::string, std::string>& headers = {},
                                           int* status = nullptr);
  ~WsClient();

  bool SendText(const std::string& text);
  bool SendBinary(const std::string& data);
  // The next message, or nullopt on error or after `timeout`.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool LastWasText() const { return lastText_; }
  void Close();
  int NativeHandle() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  bool lastText_ = true;
};

}  // namespace wexlam::testing
