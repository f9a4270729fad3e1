/*
 * Builds an in-process relay for tests: a user store with two users whose tokens are held only as
 * SHA-256 hex digests, an agent hub, relay and phone routes on one router, and an HTTP front on an
 * ephemeral loopback port served from a background thread. A bridge to kAgent1 can be started on
 * top of the same hub. FakeAgent wraps a test WebSocket client, decodes every binary message as a
 * tunnel frame and keeps the handshake's resume token and the highest relay sequence seen, so a
 * reconnect can pass both back through AgentPath. ConnectTcp opens a raw loopback socket.
 */
#include "relay_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/devserver/digest.h"
#include "tools/devserver/relay_routes.h"

namespace wexlam::devserver::testing {

namespace {

// Builds the document UserStore::Parse reads: users 1 and 2, each with an email made from its id
// and the hex SHA-256 of kToken1 or kToken2, so the store only ever sees digests while tests
// present the raw tokens.
std::string UsersJson() {
  auto entry = [](int id, const char* token) {
    return "{\"id\":" + std::to_string(id) + ",\"email\":\"u" + std::to_string(id) +
           "@localhost\",\"token_sha256\":\"" + HexEncode(Sha256Of(token)) + "\"}";
  };
  return "{\"users\":[" + entry(1, kToken1) + "," + entry(2, kToken2) + "]}";
}

}  // namespace

RelayFixture::RelayFixture(RelayOptions options) {
  auto users = UserStore::Parse(UsersJson());
  // EXPECT_TRUE only records a failure and does not stop the constructor, so the fixed document
  // above is expected to parse.
  EXPECT_TRUE(users);
  users_ = std::move(*users);
  auto logger = std::make_shared<const runtime::Logger>();
  hub_ = std::make_unique<AgentHub>(std::move(options), logger);
  // Both route sets share one user store and one hub, so an agent that dials through the relay
  // routes is the one that phone connections reach.
  RegisterRelayRoutes(router_, users_, *hub_);
  RegisterPhoneRoutes(router_, users_, *hub_);
  server_ = NewHttpFront(router_, logger);
  // Port 0 lets the system pick a free port; Port() reads the chosen one from the server
  // afterwards.
  auto st = server_->Listen("127.0.0.1", 0);
  EXPECT_TRUE(st) << st.error().Message();
  // Serve blocks until Close, so it runs on its own thread; its status is discarded.
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

// Teardown order matters: the bridge closes first, then the server closes so Serve returns and the
// thread can be joined, and the hub shuts down last, once the serving thread has ended.
RelayFixture::~RelayFixture() {
  if (bridge_) bridge_->Close();
  server_->Close();
  serving_.join();
  hub_->Shutdown();
}

int RelayFixture::StartBridge(SessionKind kind) {
  BridgeSpec spec{{"127.0.0.1", 0}, kAgent1, kind};
  // Assigning a new bridge destroys any earlier one, so a second call replaces the first.
  bridge_ = std::make_unique<Bridge>(*hub_, spec, std::make_shared<const runtime::Logger>());
  auto st = bridge_->Listen();
  EXPECT_TRUE(st) << st.error().Message();
  bridge_->Start();
  return bridge_->Port();
}

// Values are appended as they are, without URL encoding; resume_token and last_received_seq are
// added only when set, so a default dial asks for a fresh tunnel. Example: lastReceivedSeq 3 ends
// the path with "&last_received_seq=3".
std::string AgentPath(const AgentDial& dial) {
  std::string path = "/relay/agent?agent_id=" + dial.agentID + "&hostname=host&workspace=web";
  if (dial.resumeToken) path += "&resume_token=" + *dial.resumeToken;
  if (dial.lastReceivedSeq) path += "&last_received_seq=" + std::to_string(*dial.lastReceivedSeq);
  return path;
}

std::unique_ptr<FakeAgent> FakeAgent::Connect(int port, const AgentDial& dial, int* status) {
  auto ws = wexlam::testing::WsClient::Connect(port, AgentPath(dial), {{"Authorization", "Bearer " + dial.token}},
                                               status);
  if (!ws) return nullptr;
  // The private constructor means a FakeAgent exists only once the upgrade has succeeded.
  return std::unique_ptr<FakeAgent>(new FakeAgent(std::move(ws)));
}

// Each frame updates the agent's state: a handshake stores its payload as the resume token, and
// any other frame except an ack raises lastSeen only when its sequence is higher, so duplicates
// and replays never lower it. Example: frames 1, 2, 1 leave lastSeen at 2.
std::optional<tunnel::Frame> FakeAgent::Next(std::chrono::milliseconds timeout) {
  auto m = ws_->Read(timeout);
  if (!m) return std::nullopt;
  EXPECT_FALSE(ws_->LastWasText());
  auto f = tunnel::UnmarshalBinary(*m);
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return std::nullopt;
  if (f->Type == tunnel::kTypeHandshake) {
    resumeToken = f->BinaryPayload;
  } else if (f->Type != tunnel::kTypeAck && f->Sequence > lastSeen) {
    lastSeen = f->Sequence;
  }
  return *f;
}

std::optional<tunnel::Frame> FakeAgent::NextSkippingPings(std::chrono::milliseconds timeout) {
  for (;;) {
    auto f = Next(timeout);
    if (!f || f->Type != tunnel::kTypePing) return f;
    // Next has already raised lastSeen to at least the ping's sequence, so this ack covers the
    // ping itself.
    if (answerPings) Ack(lastSeen);
  }
}

bool FakeAgent::Send(const tunnel::Frame& f) {
  auto bytes = f.MarshalBinary();
  return bytes && ws_->SendBinary(*bytes);
}

bool FakeAgent::SendData(const std::string& sessionID, std::string payload, int messageType) {
  // Each call takes the next number of the agent's own series, even when the send fails.
  return Send({std::string(tunnel::kTypeSessionData), sessionID, messageType, nextSeq++, std::move(payload)});
}

bool FakeAgent::SendClose(const std::string& sessionID) {
  return Send({std::string(tunnel::kTypeSessionClose), sessionID, 0, nextSeq++, {}});
}

// An ack carries no session and puts the acknowledged number in the sequence field; it does not
// consume nextSeq.
bool FakeAgent::Ack(uint64_t seq) { return Send({std::string(tunnel::kTypeAck), "", 0, seq, {}}); }

// Returns a connected descriptor the caller must close, or -1 when connect fails.
int ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace wexlam::devserver::testing
