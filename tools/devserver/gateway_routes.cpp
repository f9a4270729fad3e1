/*
 * Loads the gateway messages file and answers GET /gateway/messages from it. LoadGatewayMessages
 * reads at most 1 MiB and passes the text to ParseGatewayMessages, which validates each entry and
 * fills in defaults. The registered handler rebuilds the JSON list from the parsed vector on each
 * request.
 */
#include "tools/devserver/gateway_routes.h"

#include <boost/json/parse.hpp>

#include "internal/runtime/quote.h"
#include "internal/ioutils/files.h"
#include "tools/devserver/file_util.h"
#include "tools/devserver/json_response.h"

namespace wexlam::devserver {

namespace json = boost::json;

namespace {
// 1 MiB, passed to ReadWholeFile as its size limit.
constexpr size_t kMaxMessagesFileBytes = 1 << 20;
}

runtime::Result<std::vector<GatewayMessage>> ParseGatewayMessages(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return runtime::Fail(runtime::Errorf("invalid JSON: {}", ec.message()));
  // A top level that is not an object, or lacks the key, fails with the same message as a
  // non-array value.
  const json::value* list = doc.is_object() ? doc.get_object().if_contains("agent_messages") : nullptr;
  if (list == nullptr || !list->is_array()) {
    return runtime::Fail(runtime::NewError("want an object with an \"agent_messages\" list"));
  }
  std::vector<GatewayMessage> out;
  for (size_t i = 0; i < list->get_array().size(); ++i) {
    const json::value& v = list->get_array()[i];
    const json::object* o = v.if_object();
    // Errors name the index, e.g. "agent_messages[2]: not an object"; the first bad entry stops
    // parsing and no messages are returned.
    if (o == nullptr) return runtime::Fail(runtime::Errorf("agent_messages[{}]: not an object", i));
    GatewayMessage m;
    const json::value* t = o->if_contains("text");
    // Text made only of white space counts as missing; accepted text is stored with its spaces.
    if (t == nullptr || !t->is_string() || runtime::TrimSpace(t->get_string()).empty()) {
      return runtime::Fail(runtime::Errorf("agent_messages[{}].text: missing", i));
    }
    m.text = std::string(t->get_string());
    // Defaults: severity "info" and dismissible false; an explicit null for either also keeps the
    // default.
    m.severity = "info";
    if (const json::value* s = o->if_contains("severity"); s != nullptr && !s->is_null()) {
      if (!s->is_string()) return runtime::Fail(runtime::Errorf("agent_messages[{}].severity: not a string", i));
      m.severity = std::string(s->get_string());
    }
    if (const json::value* d = o->if_contains("dismissible"); d != nullptr && !d->is_null()) {
      if (!d->is_bool()) return runtime::Fail(runtime::Errorf("agent_messages[{}].dismissible: not a boolean", i));
      m.dismissible = d->get_bool();
    }
    out.push_back(std::move(m));
  }
  return out;
}

runtime::Result<std::vector<GatewayMessage>> LoadGatewayMessages(const std::string& path) {
  auto text = ioutils::ReadWholeFile(path, kMaxMessagesFileBytes);
  if (!text) return runtime::Fail(runtime::Wrap(text.error(), "reading messages file"));
  auto messages = ParseGatewayMessages(*text);
  if (!messages) {
    // The wrapped error repeats the inner message after the quoted path.
    return runtime::Fail(runtime::Wrapf(messages.error(), "messages file {}: {}", runtime::Quote(path),
                                        messages.error().Message()));
  }
  return messages;
}

void RegisterGatewayRoutes(Router& router, const std::vector<GatewayMessage>& messages) {
  // messages is captured by reference, so the vector must outlive the router and later changes to
  // it show in later answers.
  router.Handle("GET", "/gateway/messages", Simple([&messages](const Request&) {
                  json::array list;
                  for (const GatewayMessage& m : messages) {
                    list.push_back(json::object{
                        {"text", m.text}, {"severity", m.severity}, {"dismissible", m.dismissible}});
                  }
                  return JsonResponse(200, json::object{{"agent_messages", std::move(list)}});
                }));
}

}  // namespace wexlam::devserver
