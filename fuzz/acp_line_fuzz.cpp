// libFuzzer target: what a harness prints on its ACP output, read by the
// transport while one call of the agent waits for its answer (id 1).
//
// Properties: the call returns once the output ends (no hang, no crash);
// everything the transport writes back (answers to the peer's requests) is
// one JSON object per line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "internal/harness/acp/transport.h"
#include "internal/runtime/sync.h"

namespace {

using namespace wexlam;
using namespace std::chrono_literals;

[[noreturn]] void Violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "ACP property violated: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The peer's output: the input, once the agent's call has been sent, in
// pieces of up to 4 KiB; then the end of the stream.
class PeerOutput final : public process::InputStream {
 public:
  PeerOutput(std::string_view data, const runtime::Signal& callSent) : data_(data), callSent_(callSent) {}
  runtime::Result<size_t> Read(std::span<char> buf) override {
    (void)callSent_.WaitFor(2s);
    if (interrupted_.Fired()) return runtime::Fail(process::ErrClosedPipe);
    const size_t n = std::min({buf.size(), data_.size(), size_t{4096}});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  void Interrupt() override { interrupted_.Fire(); }

 private:
  std::string_view data_;
  const runtime::Signal& callSent_;
  runtime::Signal interrupted_;
};

// What the transport wrote to the peer; outlives the transport.
struct Written {
  std::mutex mu;
  std::string text;
};

// The peer's input: records the lines the transport writes.
class PeerInput final : public process::OutputStream {
 public:
  PeerInput(runtime::Signal& callSent, Written& written) : callSent_(callSent), written_(written) {}
  runtime::Status Write(const runtime::Context&, std::string_view data) override {
    {
      std::lock_guard lock(written_.mu);
      written_.text.append(data);
    }
    callSent_.Fire();
    return runtime::Ok();
  }
  runtime::Status Close() override { return runtime::Ok(); }

 private:
  runtime::Signal& callSent_;
  Written& written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  runtime::Signal callSent;
  Written written;
  auto output = std::make_unique<PeerOutput>(input, callSent);
  auto peerInput = std::make_unique<PeerInput>(callSent, written);
  {
    auto transport = acp::NewAcpTransport(std::make_shared<runtime::Logger>(), std::move(output), std::move(peerInput));
    transport->SetNotificationHandler([](std::string_view, std::string_view) {});
    transport->RegisterRequestHandler("session/request_permission", [](std::string_view params) {
      acp::HandlerReply reply;
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(params, ec);
      reply.result = ec ? boost::json::value(nullptr) : v;
      return reply;
    });
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 10s);
    auto answer = transport->Call(ctx, "session/prompt", boost::json::object{{"sessionId", "s"}});
    if (!answer && runtime::Is(answer.error(), runtime::ErrDeadlineExceeded)) {
      Violation("the call outlived the peer's output", input);
    }
    transport->WaitClosed();
  }  // joins the transport's tasks: every answer has been written
  std::string_view lines = written.text;
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    if (nl == std::string_view::npos) Violation("a written line without its end", lines);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(lines.substr(0, nl), ec);
    if (ec || !v.is_object()) Violation("a written line is not one JSON object", lines.substr(0, nl));
    lines.remove_prefix(nl + 1);
  }
  return 0;
}
