// libFuzzer target: one session message in, the answer out, through the
// coding session's message handling and a registry with handlers that
// decode their parameters the way the generated ones do.
//
// Properties: at most one answer; an answer is one valid JSON object in
// valid UTF-8 with "jsonrpc":"2.0"; a notification of a known method
// (no id, or a null one) gets none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "core/coding_session.h"
#include "internal/jsonrpc/protojson.h"
#include "internal/runtime/quote.h"

namespace {

using namespace wexlam;

[[noreturn]] void Violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "jsonrpc property violated: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

class RecordingConnection final : public core::SessionConnection {
 public:
  std::string SessionID() const override { return "fuzz"; }
  runtime::Result<core::SessionMessage> ReadMessage() override { return runtime::Fail(runtime::NewError("eof")); }
  runtime::Status WriteMessage(int, std::string_view data) override {
    written.emplace_back(data);
    return runtime::Ok();
  }
  runtime::Status WriteJSON(std::string_view json) override {
    written.emplace_back(json);
    return runtime::Ok();
  }
  runtime::Status Close() override { return runtime::Ok(); }
  std::vector<std::string> written;
};

class AcceptingInput final : public core::TerminalInputWriter {
 public:
  runtime::Status WriteTerminalInput(const runtime::Context&, std::string_view id, std::string_view) override {
    if (id == "missing") return runtime::Fail(runtime::NewError("terminal session \"missing\" not found"));
    return runtime::Ok();
  }
};

// Handlers like the generated ones: decode params into a message, answer.
jsonrpc::Registry& TheRegistry() {
  static jsonrpc::Registry* registry = [] {
    auto* r = new jsonrpc::Registry;
    r->Register("test.Echo", [](const runtime::Context&, std::string_view raw) -> jsonrpc::HandlerResult {
      auto msg = std::make_unique<google::protobuf::StringValue>();
      if (auto err = jsonrpc::UnmarshalParams(raw, msg.get())) return std::unexpected(*err);
      return msg;
    });
    r->Register("test.Struct", [](const runtime::Context&, std::string_view raw) -> jsonrpc::HandlerResult {
      auto msg = std::make_unique<google::protobuf::Struct>();
      if (auto err = jsonrpc::UnmarshalParams(raw, msg.get())) return std::unexpected(*err);
      return msg;
    });
    r->Register("test.Null", [](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
      return nullptr;
    });
    return r;
  }();
  return *registry;
}

// The JSON grammar allows any \uXXXX escape, and an id is echoed exactly
// as received, so an answer may carry a lone surrogate escape, which
// Boost.JSON refuses to decode. For the structural check every surrogate
// escape stands in as U+FFFD. Escapes are walked pair by pair so that an
// escaped backslash followed by "u" (text, not an escape) is left alone.
std::string WithoutSurrogateEscapes(std::string text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] == 'u' && i + 6 <= text.size()) {
      const char a = static_cast<char>(text[i + 2] | 0x20), b = static_cast<char>(text[i + 3] | 0x20);
      if (a == 'd' && (b == '8' || b == '9' || (b >= 'a' && b <= 'f'))) text.replace(i + 2, 4, "fffd");
    }
    ++i;  // the escaped character is never the start of another escape
  }
  return text;
}

bool KnownNotification(std::string_view input) {
  auto req = jsonrpc::ParseRequest(input);
  return req && jsonrpc::IsValidRequest(*req) && jsonrpc::IsNotification(*req) &&
         TheRegistry().Has(runtime::TrimSpace(req->method));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static AcceptingInput terminal;
  // Without a logger output: records are discarded.
  static runtime::LoggerPtr logger = std::make_shared<runtime::Logger>();

  auto conn = std::make_shared<RecordingConnection>();
  core::CodingSession session(logger, conn, &TheRegistry(), &terminal);
  (void)session.HandleMessage(runtime::Background(), input);

  if (conn->written.size() > 1) Violation("more than one answer", input);
  if (conn->written.empty()) return 0;
  const std::string& answer = conn->written.front();
  if (KnownNotification(input)) Violation("a notification was answered", answer);
  if (!runtime::IsValidUTF8(answer)) Violation("answer is not valid UTF-8", answer);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(WithoutSurrogateEscapes(answer), ec);
  if (ec || !v.is_object()) Violation("answer is not one JSON object", answer);
  const auto* version = v.as_object().if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    Violation("answer lacks \"jsonrpc\":\"2.0\"", answer);
  }
  return 0;
}
