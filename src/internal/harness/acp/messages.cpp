/*
 * Serializes the ACP request records to JSON objects and decodes the response, notification and
 * permission-request records from them. Each FromJson fills a default record through a Decoder
 * that keeps only the first failed read. Nested objects get their own Decoder, whose error is
 * merged into the outer one; arrays go through DecodeList. DecodeRecord parses raw text into an
 * object and dispatches to T::FromJson. It is explicitly instantiated for the six record types at
 * the end, since its body exists only here.
 */
#include "internal/harness/acp/messages.h"

#include <boost/json/serialize.hpp>

#include "internal/harness/acp/json_fields.h"

namespace wexlam::acp {

using boost::json::array;
using boost::json::object;
using jsonfields::Decoder;

namespace {

// Decodes every element of an array member with `decode`.
template <typename T, typename F>
runtime::Status DecodeList(const array* items, std::string_view key, std::vector<T>& out, F decode) {
  // A missing array member leaves out unchanged and succeeds.
  if (items == nullptr) return runtime::Ok();
  for (const auto& item : *items) {
    // A non-object element stops decoding; elements already pushed stay in out.
    auto obj = jsonfields::ElementObject(item, key);
    if (!obj) return runtime::Fail(obj.error());
    T value;
    Decoder d(**obj);
    // decode gets the raw object too, for members no Decoder reader covers, such as currentValue
    // in configOptions.
    decode(d, **obj, value);
    // Checked per element, so the first bad element ends the loop with its error.
    if (d.Err()) return runtime::Fail(*d.Err());
    out.push_back(std::move(value));
  }
  return runtime::Ok();
}

template <typename T>
runtime::Result<T> Done(const Decoder& d, T value) {
  // The first recorded error wins and the partly filled value is discarded.
  if (d.Err()) return runtime::Fail(*d.Err());
  return value;
}

}  // namespace

object InitializeRequest::ToJson() const {
  object o;
  o["protocolVersion"] = protocolVersion;
  o["clientInfo"] = object{{"name", clientInfo.name}, {"version", clientInfo.version}};
  // Written only when set; Initialize sets it to an empty object.
  if (capabilities) o["capabilities"] = *capabilities;
  return o;
}

runtime::Result<InitializeResponse> InitializeResponse::FromJson(const object& o) {
  InitializeResponse r;
  Decoder d(o);
  d.Int("protocolVersion", r.protocolVersion);
  return Done(d, r);
}

object NewSessionRequest::ToJson() const {
  object o;
  // workspaceId is left out when empty, while cwd and mcpServers are always written.
  if (!workspaceId.empty()) o["workspaceId"] = workspaceId;
  o["cwd"] = cwd;
  o["mcpServers"] = mcpServers;
  return o;
}

runtime::Result<NewSessionResponse> NewSessionResponse::FromJson(const object& o) {
  NewSessionResponse r;
  Decoder d(o);
  const object* modes = nullptr;
  const object* models = nullptr;
  const array* options = nullptr;
  // Later reads in the chain still run after a failure, but only the first error is kept.
  d.Str("sessionId", r.sessionId).Obj("modes", modes).Obj("models", models).Arr("configOptions", options);
  if (modes != nullptr) {
    SessionModes m;
    Decoder md(*modes);
    const array* list = nullptr;
    md.Str("currentModeId", m.currentModeId).Arr("availableModes", list);
    md.Keep(DecodeList(list, "availableModes", m.availableModes, [](Decoder& e, const object&, SessionMode& v) {
      e.Str("id", v.id).Str("name", v.name);
    }));
    // Merge keeps an error the outer decoder already holds, so the reported error is the earliest
    // in decode order.
    d.Merge(md);
    // Set even when its decode failed; Done then discards the whole record.
    r.modes = std::move(m);
  }
  if (models != nullptr) {
    SessionModels m;
    Decoder md(*models);
    const array* list = nullptr;
    md.Str("currentModelId", m.currentModelId).Arr("availableModels", list);
    md.Keep(DecodeList(list, "availableModels", m.availableModels, [](Decoder& e, const object&, SessionModel& v) {
      e.Str("modelId", v.modelId).Str("name", v.name);
    }));
    d.Merge(md);
    r.models = std::move(m);
  }
  d.Keep(DecodeList(options, "configOptions", r.configOptions, [](Decoder& e, const object& o, ConfigOption& v) {
    e.Str("type", v.type).Str("id", v.id).Str("name", v.name);
    auto it = o.find("currentValue");
    // A missing or null currentValue leaves the field unset.
    if (it == o.end() || it->value().is_null()) return;
    // Strings are kept without quotes; any other value is stored as its JSON text, e.g. true
    // becomes "true" and 3 becomes "3".
    v.currentValue = it->value().is_string() ? std::string(it->value().as_string())
                                             : boost::json::serialize(it->value());
  }));
  return Done(d, std::move(r));
}

object ContentBlock::ToJson() const {
  object o;
  o["type"] = type;
  // Empty text is omitted, so a block of only a type serializes as {"type":...}.
  if (!text.empty()) o["text"] = text;
  return o;
}

runtime::Result<ContentBlock> ContentBlock::FromJson(const object& o) {
  ContentBlock c;
  Decoder d(o);
  d.Str("type", c.type).Str("text", c.text);
  return Done(d, c);
}

object PromptRequest::ToJson() const {
  array blocks;
  for (const auto& b : prompt) blocks.push_back(b.ToJson());
  return object{{"sessionId", sessionId}, {"prompt", std::move(blocks)}};
}

runtime::Result<PromptResponse> PromptResponse::FromJson(const object& o) {
  PromptResponse r;
  Decoder d(o);
  const object* usage = nullptr;
  d.Str("stopReason", r.stopReason).Obj("usage", usage);
  if (usage != nullptr) {
    PromptUsage u;
    Decoder ud(*usage);
    ud.Int("inputTokens", u.inputTokens)
        .Int("outputTokens", u.outputTokens)
        .Int("totalTokens", u.totalTokens)
        .Int("cachedReadTokens", u.cachedReadTokens)
        .Int("cachedWriteTokens", u.cachedWriteTokens);
    d.Merge(ud);
    // Assigned even when a usage member failed; the merged error then fails the whole response.
    r.usage = u;
  }
  return Done(d, std::move(r));
}

runtime::Result<SessionUpdateNotification> SessionUpdateNotification::FromJson(const object& o) {
  SessionUpdateNotification n;
  Decoder d(o);
  const object* update = nullptr;
  d.Str("sessionId", n.sessionId).Obj("update", update);
  if (update != nullptr) {
    Decoder ud(*update);
    const object* content = nullptr;
    ud.Str("sessionUpdate", n.update.sessionUpdate)
        .Str("toolCallId", n.update.toolCallId)
        .Str("title", n.update.title)
        .Str("status", n.update.status)
        .Obj("content", content);
    if (content != nullptr) {
      auto c = ContentBlock::FromJson(*content);
      // A bad content block leaves content at its default and records the error in the update's
      // decoder, which then fails the whole notification.
      if (c) n.update.content = std::move(*c);
      if (!c) ud.Keep(runtime::Fail(c.error()));
    }
    d.Merge(ud);
  }
  return Done(d, std::move(n));
}

object ToolCallInfo::ToJson() const {
  return object{{"toolCallId", toolCallId}, {"title", title}, {"status", status}};
}

runtime::Result<PermissionRequest> PermissionRequest::FromJson(const object& o) {
  PermissionRequest r;
  Decoder d(o);
  const array* options = nullptr;
  const object* toolCall = nullptr;
  d.Str("sessionId", r.sessionId).Arr("options", options).Obj("toolCall", toolCall);
  // Option elements must be objects; the first bad one fails the request.
  d.Keep(DecodeList(options, "options", r.options, [](Decoder& e, const object&, PermissionOption& v) {
    e.Str("optionId", v.optionId).Str("name", v.name).Str("kind", v.kind);
  }));
  if (toolCall != nullptr) {
    ToolCallInfo t;
    Decoder td(*toolCall);
    td.Str("toolCallId", t.toolCallId).Str("title", t.title).Str("status", t.status);
    d.Merge(td);
    r.toolCall = std::move(t);
  }
  return Done(d, std::move(r));
}

object PermissionResponse::ToJson() const {
  object inner;
  inner["outcome"] = outcome.outcome;
  // optionId is left out when empty; only the outcome string is then sent.
  if (!outcome.optionId.empty()) inner["optionId"] = outcome.optionId;
  return object{{"outcome", std::move(inner)}};
}

template <typename T>
runtime::Result<T> DecodeRecord(std::string_view raw) {
  // ParseObject rejects non-object text and maps null to an empty object, so T::FromJson always
  // receives an object.
  auto o = jsonfields::ParseObject(raw);
  if (!o) return runtime::Fail(o.error());
  return T::FromJson(*o);
}

// Explicit instantiations, which client.cpp links against because the template body lives only in
// this file.
template runtime::Result<InitializeResponse> DecodeRecord<InitializeResponse>(std::string_view);
template runtime::Result<NewSessionResponse> DecodeRecord<NewSessionResponse>(std::string_view);
template runtime::Result<PromptResponse> DecodeRecord<PromptResponse>(std::string_view);
template runtime::Result<SessionUpdateNotification> DecodeRecord<SessionUpdateNotification>(std::string_view);
template runtime::Result<PermissionRequest> DecodeRecord<PermissionRequest>(std::string_view);
template runtime::Result<ContentBlock> DecodeRecord<ContentBlock>(std::string_view);

}  // namespace wexlam::acp
