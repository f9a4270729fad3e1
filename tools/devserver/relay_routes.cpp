/*
 * Serves the relay's two WebSocket routes. An agent's tunnel connection is authorized, may carry
 * resume parameters, and is attached to the hub's AgentLink for that agent id. Every received
 * message then goes to the link while a ticker thread runs beside it, and Detach with the attach
 * generation ends the link. A phone connection needs an agent already linked, opens or resumes one
 * coding session on it and pumps messages both ways: a second thread copies the session's queued
 * agent messages to the phone, while the request thread sends phone messages to the agent. Both
 * handlers join their extra thread before returning, because it uses their locals.
 */
#include "tools/devserver/relay_routes.h"

#include <charconv>
#include <thread>

#include "internal/runtime/thread.h"
#include "tools/devserver/auth.h"
#include "tools/devserver/json_response.h"
#include "tools/devserver/query.h"
#include "tools/devserver/relay_ids.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::devserver {

namespace {

// The authenticated user when the token is valid and names the owner of
// the agent in the query parameter `key`; otherwise the refusal has been
// sent and nullopt comes back. Authentication comes first, so an anonymous
// caller learns nothing.
std::optional<User> AuthorizeForAgent(Exchange& ex, const UserStore& users, std::string_view key,
                                      std::optional<std::string>& agentID) {
  AuthResult auth = Authenticate(users, ex.Req());
  if (!auth.user) {
    ex.Respond(auth.refusal);
    return std::nullopt;
  }
  agentID = QueryValue(ex.Req(), key);
  if (!agentID) {
    ex.Respond(ErrorResponse(400, "missing " + std::string(key)));
    return std::nullopt;
  }
  // A malformed agent id, for which AgentIdUser gives nothing, gets the same 403 as an id naming
  // another user.
  auto owner = AgentIdUser(*agentID);
  if (!owner || *owner != auth.user->id) {
    // The agent id names its user, so no lookup is needed to refuse, and
    // the answer says nothing about whether such an agent exists.
    ex.Respond(ErrorResponse(403, "agent does not belong to this user"));
    return std::nullopt;
  }
  return auth.user;
}

// Accepts only a whole unsigned decimal number: "42" gives 42, while "", "-1", "+1", "12x" and
// values beyond uint64_t give nullopt.
std::optional<uint64_t> ParseSequence(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void ServeAgentTunnel(Exchange& ex, const UserStore& users, AgentHub& hub) {
  const Request& req = ex.Req();
  std::optional<std::string> agentID;
  auto user = AuthorizeForAgent(ex, users, "agent_id", agentID);
  if (!user) return;
  const RelayFaults& faults = hub.Options().faults;
  // A configured fault answers every authorized tunnel request with 426 and the configured body,
  // before any upgrade.
  if (faults.upgradeRequiredBody) {
    Response r;
    r.status = 426;
    r.contentType = "text/plain; charset=utf-8";
    r.body = *faults.upgradeRequiredBody;
    ex.Respond(r);
    return;
  }
  AgentLink::ResumeRequest resume;
  resume.resumeToken = QueryValue(req, "resume_token");
  // last_received_seq may be absent, but when present it must parse, and it is checked before the
  // upgrade while a plain HTTP error can still be sent.
  if (auto seq = QueryValue(req, "last_received_seq")) {
    resume.lastReceivedSeq = ParseSequence(*seq);
    if (!resume.lastReceivedSeq) {
      ex.Respond(ErrorResponse(400, "invalid last_received_seq"));
      return;
    }
  }

  // After the upgrade, failures can only close the socket; agent messages up to
  // kMaxAgentMessageBytes are accepted.
  auto ws = ex.UpgradeWebSocket(kMaxAgentMessageBytes);
  if (!ws) return;
  const runtime::LoggerPtr& logger = hub.Logger();
  // The link is looked up by agent id and owner id; the generation that Attach returns is what
  // RunTicker and Detach are given.
  auto link = hub.Link(*agentID, user->id);
  auto attached = link->Attach(*ws, resume);
  if (!attached) {
    logger->Warn("agent tunnel refused", {{"agent_id", *agentID}, {"error", attached.error().Message()}});
    (*ws)->Close();
    return;
  }
  logger->Info("agent", {{"agent_id", *agentID},
                         {"version", std::string(req.Header("X-Agent-Version").value_or(""))},
                         {"platform", std::string(req.Header("X-Platform").value_or(""))},
                         {"harness", std::string(req.Header("X-Agent-Harness").value_or(""))}});
  // The ticker captures link and attached by reference, which holds only because it is stopped and
  // joined below before they go out of scope.
  auto ticker = runtime::StartThread<std::jthread>(
      [&](std::stop_token stop) { link->RunTicker(attached->generation, stop); });
  if (!ticker) {
    // No pings without it: the tunnel is refused, and the agent reconnects.
    logger->Warn("agent tunnel refused", {{"agent_id", *agentID}, {"error", ticker.error().Message()}});
    link->Detach(attached->generation);
    (*ws)->Close();
    return;
  }
  std::string why;
  // Reads until the socket fails or closes, keeping the error text as the logged reason.
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) {
      why = m.error().Message();
      break;
    }
    link->HandleMessage(std::move(*m));
  }
  // Teardown order: the ticker is stopped and joined first, then this generation is detached from
  // the link.
  ticker->request_stop();
  ticker->join();
  link->Detach(attached->generation);
  logger->Info("agent tunnel disconnected", {{"agent_id", *agentID}, {"error", why}});
}

void ServePhoneCoding(Exchange& ex, const UserStore& users, AgentHub& hub) {
  std::optional<std::string> agentID;
  auto user = AuthorizeForAgent(ex, users, "agent", agentID);
  if (!user) return;
  auto link = hub.Find(*agentID);
  if (!link) {
    ex.Respond(ErrorResponse(404, "agent not connected", "the agent has not connected to this relay"));
    return;
  }
  // A returning phone names the session it had, to resume it.
  std::optional<std::string> resumeID = QueryValue(ex.Req(), "session");
  // A named session must be well formed and not held by another connection; both checks come
  // before the upgrade so they can still be answered with HTTP errors.
  if (resumeID) {
    if (!ValidCodingSessionID(*resumeID)) {
      ex.Respond(ErrorResponse(400, "invalid session", "a session id is 32 lower-case hexadecimal digits"));
      return;
    }
    if (link->SessionOpen(*resumeID)) {
      ex.Respond(ErrorResponse(409, "session in use", "another phone connection holds this session"));
      return;
    }
  }
  auto ws = ex.UpgradeWebSocket(kMaxPhoneMessageBytes);
  if (!ws) return;
  auto session = link->OpenSession(SessionKind::kCoding, resumeID);
  if (!session) {
    hub.Logger()->Warn("cannot open session", {{"agent_id", *agentID}, {"error", session.error().Message()}});
    (*ws)->Close();
    return;
  }
  // ctx is cancelled when either direction ends, and the forwarding thread's Next waits on it.
  auto [ctx, cancel] = runtime::WithCancel(ex.Context());
  // Agent to phone. When the agent ends the session, what it sent first is
  // still delivered, then the phone gets a close.
  auto toPhone = runtime::StartThread([&, conn = *ws, s = *session, ctx = ctx] {
    while (auto chunk = s->Next(ctx)) {
      if (!conn->Write(chunk->messageType == tunnel::kMessageTypeText, chunk->Payload())) {
        conn->Shutdown();
        return;
      }
    }
    // A cancelled ctx or a failed write shuts the phone connection down; a normal close is sent
    // only when Next ended because the session ended, after every queued message.
    if (ctx.Done()) {
      conn->Shutdown();
    } else {
      conn->Close();
    }
  });
  if (!toPhone) {
    hub.Logger()->Warn("phone connection refused", {{"agent_id", *agentID}, {"error", toPhone.error().Message()}});
    // Without the forwarding thread, the session just opened is closed again, so the phone can
    // retry it.
    link->CloseSession(**session);
    cancel();
    (*ws)->Close();
    return;
  }
  // Phone to agent, on this thread.
  for (;;) {
    auto m = (*ws)->Read();
    if (!m) break;
    const int type = m->text ? tunnel::kMessageTypeText : tunnel::kMessageTypeBinary;
    if (!link->SendData(**session, type, FrameBuffer(m->data), ctx)) break;
  }
  // Teardown order: close the session on the link, cancel ctx so the forwarding thread leaves
  // Next, then join it.
  link->CloseSession(**session);
  cancel();
  toPhone->join();
}

}  // namespace

// Only GET is registered, so the router answers any other method on this path with 405.
void RegisterRelayRoutes(Router& router, const UserStore& users, AgentHub& hub) {
  router.Handle("GET", std::string(kRelayAgentPath),
                [&users, &hub](Exchange& ex) { ServeAgentTunnel(ex, users, hub); });
}

void RegisterPhoneRoutes(Router& router, const UserStore& users, AgentHub& hub) {
  router.Handle("GET", std::string(kPhoneCodingPath),
                [&users, &hub](Exchange& ex) { ServePhoneCoding(ex, users, hub); });
}

}  // namespace wexlam::devserver
