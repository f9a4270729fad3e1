#include "services/claude/stream.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/runtime/quote.h"

namespace wexlam::claude {

namespace json = boost::json;

namespace {

// The members of one stream record that the reader uses. Unknown members are
// ignored; absent or null ones stay empty; a member of another type makes
// the line undecodable, like a record that is not an object.
struct claudeMessageContent {
  std::string type;
  std::string text;
};

struct claudeStreamEnvelope {
  std::string type;
  std::string subtype;
  bool isError = false;
  std::string result;
  std::string error;
  std::optional<std::vector<claudeMessageContent>> message;  // the assistant message's content
  std::optional<std::string> deltaType;                      // event.delta.type, when there is a delta
  std::string deltaText;
};

// Member lookup that treats null as absent.
const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

runtime::Error TypeError(std::string_view what, std::string_view want) {
  return runtime::Errorf("cannot decode {} as {}", runtime::Quote(what), want);
}

runtime::Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return runtime::Ok();
  if (!v->is_string()) return runtime::Fail(TypeError(key, "a string"));
  out = std::string(v->get_string());
  return runtime::Ok();
}

runtime::Result<const json::object*> ReadObject(const json::object& o, std::string_view key) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return runtime::Fail(TypeError(key, "an object"));
  return &v->get_object();
}

runtime::Result<claudeStreamEnvelope> DecodeEnvelope(std::string_view line) {
  boost::system::error_code ec;
  json::value doc = json::parse(line, ec);
  if (ec) return runtime::Fail(runtime::NewError(ec.message()));
  claudeStreamEnvelope env;
  if (doc.is_null()) return env;
  if (!doc.is_object()) return runtime::Fail(runtime::NewError("stream record is not a JSON object"));
  const json::object& o = doc.get_object();

  for (auto [key, field] : {std::pair{"type", &env.type}, std::pair{"subtype", &env.subtype},
                            std::pair{"result", &env.result}, std::pair{"error", &env.error}}) {
    if (auto st = ReadString(o, key, *field); !st) return runtime::Fail(st.error());
  }
  if (const json::value* v = Member(o, "is_error")) {
    if (!v->is_bool()) return runtime::Fail(TypeError("is_error", "a boolean"));
    env.isError = v->get_bool();
  }

  auto message = ReadObject(o, "message");
  if (!message) return runtime::Fail(message.error());
  if (*message != nullptr) {
    std::vector<claudeMessageContent> blocks;
    if (const json::value* content = Member(**message, "content")) {
      if (!content->is_array()) return runtime::Fail(TypeError("content", "an array"));
      for (const json::value& item : content->get_array()) {
        claudeMessageContent block;
        if (!item.is_null()) {
          if (!item.is_object()) return runtime::Fail(TypeError("content", "an array of objects"));
          if (auto st = ReadString(item.get_object(), "type", block.type); !st) return runtime::Fail(st.error());
          if (auto st = ReadString(item.get_object(), "text", block.text); !st) return runtime::Fail(st.error());
        }
        blocks.push_back(std::move(block));
      }
    }
    env.message = std::move(blocks);
  }

  auto event = ReadObject(o, "event");
  if (!event) return runtime::Fail(event.error());
  if (*event != nullptr) {
    auto delta = ReadObject(**event, "delta");
    if (!delta) return runtime::Fail(delta.error());
    if (*delta != nullptr) {
      std::string type;
      if (auto st = ReadString(**delta, "type", type); !st) return runtime::Fail(st.error());
      if (auto st = ReadString(**delta, "text", env.deltaText); !st) return runtime::Fail(st.error());
      env.deltaType = std::move(type);
    }
  }
  return env;
}

runtime::Error LineTooLong() {
  return runtime::Errorf("reading claude CLI output: line longer than {} bytes", kMaxLineBytes);
}

// Applies one decoded record to the reader's state.
void Apply(const claudeStreamEnvelope& env, const harness::ChunkCallback& onChunk, claudeStreamResult& state) {
  if (env.deltaType && *env.deltaType == "text_delta") {
    if (!env.deltaText.empty() && onChunk) onChunk(env.deltaText);
    state.sawTextDelta = true;
  }
  // The complete assistant message repeats what the deltas carried; it is
  // the reply only for a tool that sends no deltas.
  if (env.type == "assistant" && !state.sawTextDelta && env.message) {
    for (const claudeMessageContent& block : *env.message) {
      if (block.type == "text" && !block.text.empty() && onChunk) onChunk(block.text);
    }
  }
  if (env.isError) {
    std::string text(runtime::TrimSpace(env.result));
    if (text.empty()) text = runtime::TrimSpace(env.error);
    if (text.empty()) text = env.subtype;
    if (text.empty()) text = "unknown Claude CLI error";
    state.errorMessage = std::move(text);
  }
}

}  // namespace

runtime::Result<claudeStreamResult> streamClaudeOutput(process::InputStream& out,
                                                       const harness::ChunkCallback& onChunk) {
  claudeStreamResult state;
  std::string buf;
  buf.reserve(kInitialLineBuffer);
  std::vector<char> chunk(kInitialLineBuffer);
  bool eof = false;
  while (!eof) {
    auto n = out.Read(std::span<char>(chunk));
    if (!n) return runtime::Fail(n.error());
    // Only the new bytes can hold a line end: a long line arriving in small
    // pieces is not scanned again and again.
    const size_t scanFrom = buf.size();
    if (*n == 0) {
      eof = true;
      if (!buf.empty()) buf.push_back('\n');  // the last line may lack its newline
    } else {
      buf.append(chunk.data(), *n);
    }

    size_t start = 0;
    for (size_t nl = buf.find('\n', scanFrom); nl != std::string::npos; nl = buf.find('\n', start)) {
      if (nl - start > kMaxLineBytes) {
        return runtime::Fail(LineTooLong());
      }
      std::string_view line = runtime::TrimSpace(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      auto env = DecodeEnvelope(line);
      if (!env) {
        return runtime::Fail(
            runtime::Wrapf(env.error(), "claude CLI emitted invalid stream-json: {}", env.error().Message()));
      }
      Apply(*env, onChunk, state);
    }
    buf.erase(0, start);
    // A line still without its end must not grow past the limit.
    if (buf.size() > kMaxLineBytes) {
      return runtime::Fail(LineTooLong());
    }
  }
  return state;
}

}  // namespace wexlam::claude
