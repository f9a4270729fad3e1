/*
 * Turns one output stream of an ACP harness child into log records. Write splits the incoming
 * bytes into lines, keeps an unfinished line in pending_ and caps each line at kMaxLineBytes. Each
 * complete line goes to LogLine. It logs standard error lines as raw warnings and passes standard
 * output lines to parseACPLogMessage, then logs a debug record with the non-empty fields of the
 * summary. The parser is strict: any known member of the wrong type rejects the whole line, which
 * is then logged as raw output. mu_ guards the buffer because Write and Flush may come from
 * different tasks.
 */
#include "services/harness/acp_logger.h"

#include <algorithm>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/runtime/quote.h"
#include "internal/runtime/mutex.h"

namespace wexlam::harness {

namespace json = boost::json;

namespace {

// The members of acpLogEnvelope are all optional; a member of the wrong type
// means the line is not an ACP message we can summarise.
const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A member set to JSON null counts as absent, so "method": null passes where "method": 5 rejects
  // the line.
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Reads an optional string member; false when present with another type.
bool StringMember(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Reads an optional object member; false when present with another type.
bool ObjectMember(const json::object& o, std::string_view key, const json::object*& out) {
  out = nullptr;
  const json::value* v = Member(o, key);
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  out = &v->get_object();
  return true;
}

// Strips every leading and trailing double quote: "\"abc\"" becomes abc, and a serialized number
// such as 7 is returned unchanged.
std::string TrimQuotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<acpLogMessage> parseACPLogMessage(std::string_view line, std::string_view harnessName) {
  boost::system::error_code ec;
  json::value doc = json::parse(line, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::object& env = doc.get_object();

  acpLogMessage msg;
  // The id as raw JSON text: a string id keeps no quotes, a number reads as is.
  if (const json::value* id = Member(env, "id")) msg.ID = TrimQuotes(json::serialize(*id));
  if (!StringMember(env, "method", msg.Method)) return std::nullopt;

  const json::object *result = nullptr, *params = nullptr, *error = nullptr;
  // All three members are type-checked before any is read, so "result": 5 rejects the line even
  // when "params" is well formed.
  if (!ObjectMember(env, "result", result) || !ObjectMember(env, "params", params) ||
      !ObjectMember(env, "error", error)) {
    return std::nullopt;
  }
  std::string errorMessage;
  if (error != nullptr) {
    const json::value* code = Member(*error, "code");
    // The code must be a number when present, but its value is not kept; only the message reaches
    // the summary.
    if (code != nullptr && !code->is_number()) return std::nullopt;
    if (!StringMember(*error, "message", errorMessage)) return std::nullopt;
  }
  std::string resultSession, stopReason;
  if (result != nullptr &&
      (!StringMember(*result, "sessionId", resultSession) || !StringMember(*result, "stopReason", stopReason))) {
    return std::nullopt;
  }
  std::string paramsSession;
  const json::object* update = nullptr;
  const json::object* content = nullptr;
  // The update fields go into a scratch message and are copied only when the line is classified as
  // an update, so a line with both "result" and "params.update" keeps only the result fields.
  acpLogMessage upd;
  if (params != nullptr) {
    if (!StringMember(*params, "sessionId", paramsSession) || !ObjectMember(*params, "update", update)) {
      return std::nullopt;
    }
    if (update != nullptr) {
      if (!StringMember(*update, "sessionUpdate", upd.Update) || !StringMember(*update, "toolCallId", upd.ToolCallID) ||
          !StringMember(*update, "title", upd.Title) || !StringMember(*update, "status", upd.Status) ||
          !ObjectMember(*update, "content", content)) {
        return std::nullopt;
      }
      std::string type;
      // type is read only to check that it is a string; its value is never compared, so text is
      // taken from any content kind.
      if (content != nullptr && (!StringMember(*content, "type", type) || !StringMember(*content, "text", upd.Text))) {
        return std::nullopt;
      }
    }
  }

  const std::string name(harnessName);
  // The order sets precedence: error, then result, then update, then a bare method. For example, a
  // result with stopReason "end_turn" and a sessionId is summarised as "prompt finished", not
  // "session ready".
  if (error != nullptr) {
    msg.Summary = name + " ACP error";
    msg.Text = errorMessage;
  } else if (result != nullptr) {
    if (!stopReason.empty()) {
      msg.Summary = name + " ACP prompt finished";
    } else if (!resultSession.empty()) {
      msg.Summary = name + " ACP session ready";
    } else {
      msg.Summary = name + " ACP response";
    }
    msg.SessionID = resultSession;
    msg.StopReason = stopReason;
  } else if (update != nullptr) {
    msg.Summary = name + " ACP update";
    msg.SessionID = paramsSession;
    msg.Update = upd.Update;
    msg.ToolCallID = upd.ToolCallID;
    msg.Title = upd.Title;
    msg.Status = upd.Status;
    if (content != nullptr) msg.Text = upd.Text;
  } else if (!msg.Method.empty()) {
    msg.Summary = name + " ACP notification";
  } else {
    // A message with none of error, result or params.update and an empty method is not summarised
    // and is logged as raw output.
    return std::nullopt;
  }
  return msg;
}

ACPLogger::ACPLogger(runtime::LoggerPtr logger, std::string harnessName, std::string requestID, std::string stream)
    : logger_(logger ? std::move(logger) : std::make_shared<const runtime::Logger>()),
      harnessName_(std::move(harnessName)),
      requestID_(std::move(requestID)),
      stream_(std::move(stream)) {}

void ACPLogger::Write(std::string_view bytes) {
  runtime::LockGuard lock(mu_);
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    // Only the room left below the bound is appended: with 65530 bytes pending and a 100-byte
    // part, 6 bytes are added (65536 - 65530).
    if (!skipping_) pending_.append(part.substr(0, kMaxLineBytes - std::min(kMaxLineBytes, pending_.size())));
    if (nl == std::string_view::npos) {
      // Reached only when no newline has arrived yet. After the head of an overlong line is
      // logged, later Writes append nothing until a newline ends that line.
      if (!skipping_ && pending_.size() >= kMaxLineBytes) {
        // The line is longer than the bound: log its beginning now and drop
        // the rest up to its end.
        LogLine(runtime::TrimSpace(pending_));
        pending_.clear();
        skipping_ = true;
      }
      return;
    }
    // At a newline, a line that was being skipped logs nothing more, because its head was already
    // logged. Clearing skipping_ lets the next line start normally.
    if (!skipping_) LogLine(runtime::TrimSpace(pending_));
    pending_.clear();
    skipping_ = false;
    // The loop continues with the bytes after the newline, so one Write can log several lines.
    bytes.remove_prefix(nl + 1);
  }
}

void ACPLogger::Flush() {
  runtime::LockGuard lock(mu_);
  // When a long line was being skipped, pending_ is empty here, so LogLine logs nothing.
  LogLine(runtime::TrimSpace(pending_));
  pending_.clear();
  skipping_ = false;
}

void ACPLogger::LogLine(std::string_view line) const {
  // Lines that are blank after trimming are never logged.
  if (line.empty()) return;
  if (stream_ == "stderr") {
    logger_->Warn(harnessName_ + " ACP stderr", {{"requestID", requestID_}, {"output", line}});
    return;
  }
  auto summary = parseACPLogMessage(line, harnessName_);
  if (!summary) {
    logger_->Debug(harnessName_ + " ACP stdout", {{"requestID", requestID_}, {"output", line}});
    return;
  }
  std::vector<runtime::Attr> attrs;
  attrs.emplace_back("requestID", requestID_);
  // Empty fields are left out, so a record carries only what the message had, plus the request id.
  auto add = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) attrs.emplace_back(key, value);
  };
  add("id", summary->ID);
  add("method", summary->Method);
  add("sessionID", summary->SessionID);
  add("update", summary->Update);
  add("status", summary->Status);
  add("toolCallID", summary->ToolCallID);
  add("title", summary->Title);
  add("stopReason", summary->StopReason);
  add("text", summary->Text);
  logger_->Log(static_cast<int>(runtime::Level::kDebug), summary->Summary, attrs);
}

}  // namespace wexlam::harness
