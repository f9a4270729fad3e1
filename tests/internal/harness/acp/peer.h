// The far end of a transport under test: the test reads what the transport
// writes and writes what the agent would print.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/harness/acp/transport.h"
#include "internal/process/streams.h"

namespace wexlam::acp::testing {

class Peer {
 public:
  Peer() {
    int toPeer[2], fromPeer[2];
    EXPECT_EQ(::pipe2(toPeer, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromPeer, O_CLOEXEC), 0);
    in_.Reset(toPeer[0]);
    out_.Reset(fromPeer[1]);
    transportReader_ = std::make_unique<process::PipeReader>(runtime::UniqueFd(fromPeer[0]));
    transportWriter_ = std::make_unique<process::PipeWriter>(runtime::UniqueFd(toPeer[1]));
  }

  std::shared_ptr<AcpTransport> MakeTransport(runtime::LoggerPtr logger = nullptr) {
    return NewAcpTransport(std::move(logger), std::move(transportReader_), std::move(transportWriter_));
  }

  // One line written by the transport, without its newline; "<eof>" when
  // the transport closed its end, "<timeout>" after 10 s of silence.
  std::string ReadLine() {
    std::string line;
    while (true) {
      struct pollfd p{in_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "<timeout>";
      char c;
      ssize_t n = ::read(in_.Get(), &c, 1);
      if (n <= 0) return "<eof>";
      if (c == '\n') return line;
      line += c;
    }
  }

  // True when nothing arrives within `ms`.
  bool Silent(int ms) {
    struct pollfd p{in_.Get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  void Send(const std::string& text) { ASSERT_EQ(::write(out_.Get(), text.data(), text.size()), ssize_t(text.size())); }
  void SendLine(const std::string& line) { Send(line + "\n"); }
  // Ends the agent's output.
  void CloseOutput() { out_.Reset(); }

 private:
  runtime::UniqueFd in_, out_;
  std::unique_ptr<process::PipeReader> transportReader_;
  std::unique_ptr<process::PipeWriter> transportWriter_;
};

}  // namespace wexlam::acp::testing
