#include "internal/jsonrpc/protojson.h"

#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <fmt/format.h>

#include "internal/runtime/log.h"
#include "internal/runtime/quote.h"

namespace wexlam::jsonrpc {
namespace {

namespace pb = google::protobuf;

// The protobuf library writes its diagnostics to standard error by default;
// route them to the process logger instead so that a peer cannot make the
// agent spam its terminal.
void RouteProtobufLog(pb::LogLevel level, const char* file, int line, const std::string& message) {
  const runtime::LoggerPtr logger = runtime::DefaultLogger();
  const int ours = level == pb::LOGLEVEL_INFO      ? static_cast<int>(runtime::Level::kDebug)
                   : level == pb::LOGLEVEL_WARNING ? static_cast<int>(runtime::Level::kWarn)
                                                   : static_cast<int>(runtime::Level::kError);
  logger->Log(ours, "protobuf library message",
              {{"message", message}, {"file", file ? file : ""}, {"line", boost::json::value(line)}});
}

void InstallProtobufLogHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pb::SetLogHandler(&RouteProtobufLog); });
}

// A message with nothing set and no special JSON form prints as "{}" and an
// empty object decodes to such a message; both skip the library's costly
// conversion (the common case for google.protobuf.Empty).
bool HasPlainObjectForm(const pb::Descriptor* d) {
  return d->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED;
}

// Finds what the library would silently mangle: string fields that are not
// valid UTF-8 (it drops the bad bytes) and google.protobuf.Value messages with
// no kind set (it writes nothing at all, which is not JSON). Returns the
// reason, or nullopt when the message is safe to print.
std::optional<std::string> CheckPrintable(const pb::Message& message, int depth = 0) {
  const pb::Descriptor* d = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  if (d->well_known_type() == pb::Descriptor::WELLKNOWNTYPE_VALUE) {
    const pb::OneofDescriptor* kind = d->FindOneofByName("kind");
    if (kind != nullptr && !r->HasOneof(message, kind)) {
      return "google.protobuf.Value: none of the oneof fields is set";
    }
  }
  // Nesting is bounded by the decoder when messages come from a peer; deeper
  // trees can only be built by our own code.
  if (depth > 100) return "message nesting exceeds 100 levels";
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      const int n = f->is_repeated() ? r->FieldSize(message, f) : 1;
      for (int k = 0; k < n; ++k) {
        const std::string& value = f->is_repeated() ? r->GetRepeatedStringReference(message, f, k, &scratch)
                                                    : r->GetStringReference(message, f, &scratch);
        if (!runtime::IsValidUTF8(value)) {
          return fmt::format("string field {} contains invalid UTF-8", f->full_name());
        }
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields are repeated entry messages, so keys and values are covered.
      if (f->is_repeated()) {
        for (int k = 0, n = r->FieldSize(message, f); k < n; ++k) {
          if (auto reason = CheckPrintable(r->GetRepeatedMessage(message, f, k), depth + 1)) return reason;
        }
      } else if (auto reason = CheckPrintable(r->GetMessage(message, f), depth + 1)) {
        return reason;
      }
    }
  }
  return std::nullopt;
}

std::string_view ToView(pb::StringPiece s) { return {s.data(), s.size()}; }

Error MarshalError(std::string_view reason) {
  return InternalError(fmt::format("failed to marshal protobuf message: {}", reason));
}

bool IsEmptyObjectText(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  return runtime::TrimSpace(text.substr(1, text.size() - 2)).empty();
}

}  // namespace

std::expected<std::string, Error> MarshalMessage(const pb::Message* message) {
  if (message == nullptr) return std::string("null");
  if (HasPlainObjectForm(message->GetDescriptor()) && message->ByteSizeLong() == 0) {
    return std::string("{}");
  }
  if (auto reason = CheckPrintable(*message)) return std::unexpected(MarshalError(*reason));
  InstallProtobufLogHandlerOnce();
  std::string out;
  const auto status = pb::util::MessageToJsonString(*message, &out, pb::util::JsonPrintOptions());
  if (!status.ok()) return std::unexpected(MarshalError(ToView(status.message())));
  if (out.empty()) return std::unexpected(MarshalError("empty output"));
  return out;
}

std::optional<Error> UnmarshalParams(std::string_view raw, pb::Message* target) {
  if (target == nullptr) return NewError(kInvalidParams, "target message cannot be nil");
  const std::string_view text = runtime::TrimSpace(raw);
  if (text.empty() || text == "null") return std::nullopt;
  if (HasPlainObjectForm(target->GetDescriptor()) && IsEmptyObjectText(text)) {
    target->Clear();  // what decoding "{}" would leave
    return std::nullopt;
  }
  InstallProtobufLogHandlerOnce();
  const auto status = pb::util::JsonStringToMessage(pb::StringPiece(text.data(), text.size()), target,
                                                   pb::util::JsonParseOptions());
  if (!status.ok()) return NewError(kInvalidParams, ToView(status.message()));
  return std::nullopt;
}

}  // namespace wexlam::jsonrpc
