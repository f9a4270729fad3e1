// The relay tunnel's pure parts: agent id and URL, resumption bookkeeping,
// reconnect delays, proxy selection, and the relay session connection.
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/relay_session.h"
#include "core/relay_tunnel.h"
#include "core/relay_url.h"
#include "core/resumption.h"
#include "core/ws_client_proxy.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::core {
namespace {

using namespace std::chrono_literals;
using dev::agent::v1::HARNESS_CLAUDE_CODE;

// Builds a HostnameSource that always yields the given name, so the id and URL tests never depend
// on the machine's own host name.
HostnameSource Host(std::string name) {
  return [name] { return runtime::Result<std::string>(name); };
}
// A HostnameSource that always fails, used to reach the fallback host name.
runtime::Result<std::string> NoHost() { return runtime::Fail(runtime::NewError("no host name")); }

TEST(RelayAgentID, BuildsFromUserHostWorkspaceAndHarness) {
  // The digest digits are those of sha1sum over the absolute path.
  const std::string id = buildRelayAgentID(42, "/home/u/Web App", HARNESS_CLAUDE_CODE, Host("My Host"));
  // The prefix shows how the id is formed: the user number after "u", then the host and the last
  // workspace path component, lowercased with spaces turned into hyphens, and a trailing hyphen
  // before the digest.
  ASSERT_TRUE(id.starts_with("u42-my-host-web-app-")) << id;
  ASSERT_TRUE(id.ends_with("-harness_claude_code")) << id;
  // Skips the fixed prefix and takes the seven characters that follow it, which the test treats as
  // the digest.
  const std::string digest = id.substr(std::string("u42-my-host-web-app-").size(), 7);
  EXPECT_EQ(digest, "837c599") << id;
  // When the host source fails, "agent" takes the host's place, so the id for user 7 starts
  // "u7-agent-".
  EXPECT_EQ(buildRelayAgentID(7, "/w", HARNESS_CLAUDE_CODE, NoHost).substr(0, 9), "u7-agent-");
  // A host name of only spaces counts as no name, so the default is used here too.
  EXPECT_EQ(hostnameOrDefault(Host("  ")), "agent");
}

TEST(RelayAgentURL, SchemePathAndSortedFormQuery) {
  // Each case gives a base URL, a resume token and a last received sequence, and the exact URL
  // expected.
  struct Case {
    std::string base;
    std::string token;
    uint64_t seq;
    std::string want;
  } cases[] = {
      {"http://relay.example:8080/api/v1?drop=me", "", 9,
       "ws://relay.example:8080/relay/agent?agent_id=AID&harness=HARNESS_CLAUDE_CODE&hostname=My+Host&workspace=Web+App"},
      {"https://relay.example", "t+k/=", 12,
       "wss://relay.example/relay/agent?agent_id=AID&harness=HARNESS_CLAUDE_CODE&hostname=My+Host"
       "&last_received_seq=12&resume_token=t%2Bk%2F%3D&workspace=Web+App"},
  };
  for (const auto& c : cases) {
    // The workspace is passed with surrounding spaces. The expected URLs show it trimmed and cut
    // to its last component, then form-encoded as "Web+App". The scheme maps http to ws and https
    // to wss. The base path and query ("/api/v1?drop=me") give way to /relay/agent, and the keys
    // come out sorted.
    auto url = buildRelayAgentURL(c.base, "AID", " /home/u/Web App ", HARNESS_CLAUDE_CODE, c.token, c.seq, Host("My Host"));
    ASSERT_TRUE(url) << c.base;
    // In the first case the token is empty, and neither resume_token nor last_received_seq appears
    // even though the sequence is 9. In the second, the token "t+k/=" is percent-encoded.
    EXPECT_EQ(*url, c.want);
  }
  // A failing host source does not fail the URL; hostname=agent is sent instead.
  auto noHost = buildRelayAgentURL("http://r", "A", "/w", HARNESS_CLAUDE_CODE, "", 0, NoHost);
  ASSERT_TRUE(noHost);
  EXPECT_NE(noHost->find("hostname=agent"), std::string::npos) << *noHost;
}

TEST(RelayAgentURL, RedactsTokenAndPassword) {
  // Only the password in the user info and the resume_token value become "xxxxx". The user name,
  // the other parameters and their order stay as they were.
  EXPECT_EQ(redactRelayURL("wss://u:secret@r/relay/agent?agent_id=a&resume_token=tok%2Fx&z=1"),
            "wss://u:xxxxx@r/relay/agent?agent_id=a&resume_token=xxxxx&z=1");
  EXPECT_EQ(redactRelayURL("ws://r/relay/agent?agent_id=a"), "ws://r/relay/agent?agent_id=a");
}

// Makes a session_data frame for a 32-character session id. Its sequence field (the fourth) is 0,
// left for the ResumptionManager to number.
tunnel::Frame Data(std::string payload = "x") {
  return tunnel::Frame{std::string(tunnel::kTypeSessionData), std::string(32, 'a'), 1, 0, std::move(payload)};
}

// Collects the sequence numbers of buffered frames, so the tests can compare them as a plain
// vector.
std::vector<uint64_t> Seqs(const std::vector<SharedFrame>& frames) {
  std::vector<uint64_t> out;
  for (const auto& f : frames) out.push_back(f->Sequence);
  return out;
}

TEST(ResumptionManager, NumbersAndBuffersSessionFramesOnlyAndNeverEvicts) {
  ResumptionManager m;
  for (int i = 0; i < 1001; ++i) m.PrepareFrameForSending(Data());
  // Past the limit nothing is dropped: the limit is enforced by making
  // writers wait for room (ReserveRoom), not by eviction.
  auto all = m.GetBufferedFrames(0);
  ASSERT_EQ(all.size(), 1001u);
  EXPECT_EQ(all.front()->Sequence, 1u);
  EXPECT_EQ(all.back()->Sequence, 1001u);
  // GetBufferedFrames returns frames whose sequence is above the first argument, at most the
  // second argument of them. After 998 with a limit of 2, that gives 999 and 1000 but not 1001.
  EXPECT_EQ(Seqs(m.GetBufferedFrames(998, 2)), (std::vector<uint64_t>{999, 1000}));

  // An ack keeps its own sequence and is neither numbered nor buffered.
  auto ack = m.PrepareFrameForSending(tunnel::Frame{std::string(tunnel::kTypeAck), "", 0, 77, ""});
  EXPECT_EQ(ack->Sequence, 77u);
  // The ack leaves the outgoing numbering untouched: LastSentSeq is still 1001.
  EXPECT_EQ(m.LastSentSeq(), 1001u);
  EXPECT_EQ(m.BufferedCount(), 1001u);
}

TEST(ResumptionManager, WritersWaitForRoomInFramesAndBytes) {
  // A deadline 50 ms away, so a reservation that cannot fit returns kTimeout quickly.
  const auto soon = [] { return runtime::Clock::now() + 50ms; };
  const auto bg = runtime::Background();
  using R = ResumptionManager::ReserveResult;

  // The bounds here are 2 frames and 1000 bytes, so the frame count is the bound that binds.
  ResumptionManager frames(2, 1000);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(frames.ReserveRoom(1, soon(), bg), R::kOk);
    // Each frame is buffered right after a successful reservation for it.
    frames.PrepareFrameForSending(Data(), true);
  }
  EXPECT_EQ(frames.ReserveRoom(1, soon(), bg), R::kTimeout);
  // An acknowledgement from another task lets a waiting writer in.
  std::thread acker([&] {
    std::this_thread::sleep_for(50ms);
    // ClearBufferBefore drops every frame up to and including the given sequence. Here that frees
    // the slot held by frame 1.
    frames.ClearBufferBefore(1);
  });
  // A long deadline; the call returns once the acker frees a slot, about 50 ms later.
  EXPECT_EQ(frames.ReserveRoom(1, runtime::Clock::now() + 10s, bg), R::kOk);
  acker.join();
  // Room held by a reservation counts until it is used or given back.
  EXPECT_EQ(frames.ReserveRoom(1, soon(), bg), R::kTimeout);
  frames.ReleaseRoom(1);
  EXPECT_EQ(frames.ReserveRoom(1, soon(), bg), R::kOk);

  ResumptionManager bytes(100, 10);
  // The byte bound is 10, and 8 bytes are reserved and then buffered.
  ASSERT_EQ(bytes.ReserveRoom(8, soon(), bg), R::kOk);
  bytes.PrepareFrameForSending(Data("12345678"), true);
  EXPECT_EQ(bytes.BufferedBytes(), 8u);
  // 8 + 3 = 11 exceeds the bound of 10 and times out. 8 + 2 = 10 fits exactly, so the bound is
  // inclusive.
  EXPECT_EQ(bytes.ReserveRoom(3, soon(), bg), R::kTimeout);
  EXPECT_EQ(bytes.ReserveRoom(2, soon(), bg), R::kOk);
  bytes.ReleaseRoom(2);
  // ClearBuffer drops all frames and resets the byte count along with them.
  bytes.ClearBuffer();
  EXPECT_EQ(bytes.BufferedBytes(), 0u);
  // A frame above the byte bound still fits into an empty buffer.
  EXPECT_EQ(bytes.ReserveRoom(50, soon(), bg), R::kOk);

  auto [ctx, cancel] = runtime::WithCancel(bg);
  cancel();
  // An already canceled context returns kCanceled at once, rather than waiting out the 10-second
  // deadline.
  EXPECT_EQ(bytes.ReserveRoom(1, runtime::Clock::now() + 10s, ctx), R::kCanceled);
}

TEST(ResumptionManager, NumberingNeverWrapsToZero) {
  ResumptionManager m;
  // Starts one below the largest value, so the next frame takes the maximum itself.
  m.SetLastSentSeq(std::numeric_limits<uint64_t>::max() - 1);
  auto last = m.PrepareFrameForSending(Data());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Sequence, std::numeric_limits<uint64_t>::max());
  // Past the maximum, PrepareFrameForSending returns an empty result instead of wrapping, and
  // buffers nothing.
  EXPECT_FALSE(m.PrepareFrameForSending(Data()));
  EXPECT_EQ(m.BufferedCount(), 1u);
}

TEST(ResumptionManager, AckAndHandshakeRules) {
  ResumptionManager m;
  for (int i = 0; i < 8; ++i) m.PrepareFrameForSending(Data());
  // Frames 1 to 5 are dropped. Asking for frames after 3 therefore yields only 6, 7 and 8.
  m.ClearBufferBefore(5);
  EXPECT_EQ(Seqs(m.GetBufferedFrames(3)), (std::vector<uint64_t>{6, 7, 8}));
  m.SetLastSentSeq(3);  // never lowers
  EXPECT_EQ(m.PrepareFrameForSending(Data())->Sequence, 9u);
  // Raising the mark skips the numbers from 10 to 50, and the next frame is 51. Frames 6 to 9 stay
  // buffered, but none is above 50.
  m.SetLastSentSeq(50);
  EXPECT_EQ(m.PrepareFrameForSending(Data())->Sequence, 51u);
  EXPECT_EQ(Seqs(m.GetBufferedFrames(50)), (std::vector<uint64_t>{51}));

  // ShouldProcess screens incoming sequences. It rejects 0, accepts 7 as new, and rejects 7 again
  // and the older 3 as already seen. It accepts the jump to 100, which becomes the received mark
  // that GetResumeState reports second.
  EXPECT_FALSE(m.ShouldProcess(0));
  EXPECT_TRUE(m.ShouldProcess(7));
  EXPECT_FALSE(m.ShouldProcess(7));
  EXPECT_FALSE(m.ShouldProcess(3));
  EXPECT_TRUE(m.ShouldProcess(100));  // no gap test
  EXPECT_EQ(m.GetResumeState().second, 100u);
}

TEST(RelayTunnel, ReconnectDelaysGrowToSixteenSeconds) {
  std::vector<int64_t> waits;
  // The expected list shows the initial delay is one second. Each step doubles it until the
  // 16-second cap holds it there.
  runtime::Clock::duration d = kRelayInitialDelay;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    d = nextRelayDelay(d);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 16}));

  // Shorter delays (the test build's): doubled up to the cap, then held.
  const RelayReconnectDelays shortDelays{.first = 3ms, .cap = 20ms};
  std::vector<int64_t> shortWaits;
  d = shortDelays.first;
  for (int i = 0; i < 5; ++i) {
    shortWaits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    // 12 doubled would be 24, above the 20 ms cap, so it is clamped to 20.
    d = nextRelayDelay(d, shortDelays);
  }
  EXPECT_EQ(shortWaits, (std::vector<int64_t>{3, 6, 12, 20, 20}));
}

// The cases show the rules. https_proxy applies only to TLS connections, and HTTP_PROXY to plain
// ones. Uppercase names are accepted. A proxy with no scheme defaults to port 80. ALL_PROXY is a
// fallback, and its credentials are percent-decoded ("p%40ss" becomes "p@ss"). no_proxy entries
// are comma-separated and may carry spaces; a leading dot matches subdomains, and "*" disables
// proxying. Loopback hosts always go direct, and a socks5 proxy is an error.
TEST(WsClientProxy, ChoosesProxyLikeCurl) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tls;
    std::string host;
    std::string want;  // "host:port user:password", "" for direct, "ERR" for an error
  } cases[] = {
      {{{"https_proxy", "http://p:3128"}}, true, "relay.example", "p:3128 :"},
      {{{"HTTPS_PROXY", "proxy.corp"}}, true, "relay.example", "proxy.corp:80 :"},
      {{{"ALL_PROXY", "http://u:p%40ss@a:1"}}, true, "relay.example", "a:1 u:p@ss"},
      {{{"https_proxy", "http://p:3128"}}, false, "relay.example", ""},
      {{{"HTTP_PROXY", "http://h:8"}}, false, "relay.example", "h:8 :"},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "example.org, .relay.example"}}, true, "a.relay.example", ""},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, true, "relay.example", ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "other.example"}}, true, "relay.example", "p:1 :"},
      {{{"https_proxy", "http://p:1"}}, true, "127.0.0.1", ""},
      {{{"https_proxy", "http://p:1"}}, true, "localhost", ""},
      {{{"https_proxy", "socks5://p:1"}}, true, "relay.example", "ERR"},
  };
  for (const auto& c : cases) {
    // Looks names up only in the case's map, so the real environment is never read; a missing name
    // yields nullopt.
    ProxyEnv env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = ProxyForHost(env, c.tls, c.host);
    std::string text;
    // The result layers two outcomes: an error becomes "ERR", and a success with no proxy leaves
    // the text empty, meaning direct.
    if (!got) {
      text = "ERR";
    } else if (*got) {
      text = (*got)->host + ":" + (*got)->port + " " + (*got)->user + ":" + (*got)->password;
    }
    EXPECT_EQ(text, c.want) << c.host << " tls=" << c.tls;
  }
  // A suffix matches only at a label boundary. Case and a port on the no_proxy entry are ignored.
  EXPECT_FALSE(NoProxyMatches("example.org", "badexample.org"));
  EXPECT_TRUE(NoProxyMatches("Example.org:443", "www.example.ORG"));
}

// Records what a session sends and how it is closed. The mutex guards all three vectors, since
// callbacks may run on other threads.
struct SentFrames {
  std::mutex mu;
  std::vector<tunnel::Frame> frames;
  std::vector<std::pair<std::string, bool>> closes;
  std::vector<const relaySessionConnection*> closers;
};

// The send callback records each frame and always succeeds. The close callback records the id, the
// notify flag and the session pointer. capacity bounds the delivery queue, and timeout is the
// allowance deliver may wait for room.
std::shared_ptr<relaySessionConnection> NewSession(SentFrames& sent, size_t capacity = 256,
                                                   runtime::Clock::duration timeout = 2s,
                                                   runtime::Context ctx = runtime::Background(),
                                                   std::string id = std::string(32, 'b')) {
  return std::make_shared<relaySessionConnection>(
      std::move(id), ctx,
      [&sent](tunnel::Frame f, const runtime::Context&) {
        std::lock_guard lock(sent.mu);
        sent.frames.push_back(std::move(f));
        return runtime::Ok();
      },
      [&sent](const std::string& id, bool notify, const relaySessionConnection* self) {
        std::lock_guard lock(sent.mu);
        sent.closes.emplace_back(id, notify);
        sent.closers.push_back(self);
      },
      capacity, timeout);
}

TEST(RelaySessionConnection, RelayCloseEndsCodingSessionsAtOnceAndLetsStreamsDrain) {
  struct Case {
    std::string id;
    bool drains;  // queued messages are still read, and writes still go out
  } cases[] = {{std::string(32, 'b'), false}, {"s:" + std::string(32, 'b'), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    SentFrames sent;
    auto s = NewSession(sent, 256, 2s, runtime::Background(), c.id);
    ASSERT_TRUE(s->deliver({1, "one"}));
    ASSERT_TRUE(s->deliver({2, "two"}));
    // Plays the relay closing the session.
    s->closeRemote();
    EXPECT_FALSE(s->deliver({1, "late"}));
    std::vector<std::string> read;
    for (;;) {
      auto m = s->ReadMessage();
      if (!m) {
        // The end of the session is reported as ErrRelaySessionEOF, which tells it apart from
        // other failures.
        EXPECT_TRUE(runtime::Is(m.error(), ErrRelaySessionEOF));
        break;
      }
      read.push_back(m->data);
    }
    const std::vector<std::string> want = c.drains ? std::vector<std::string>{"one", "two"} : std::vector<std::string>{};
    EXPECT_EQ(read, want);
    // A coding session sends nothing more to the closed id (answers,
    // notifications); a stream session may still send the local answer.
    EXPECT_EQ(static_cast<bool>(s->WriteJSON("{}")), c.drains);
    // Our own Close ends the sending too, and notifies the relay on every
    // call, naming the session itself.
    s->Close();
    EXPECT_FALSE(s->WriteJSON("{}"));
    s->Close();
    // closeRemote added no entry, so the two entries come from the two Close calls.
    ASSERT_EQ(sent.closes.size(), 2u);
    EXPECT_TRUE(sent.closes[0].second);
    EXPECT_EQ(sent.closers[0], s.get());
  }
}

TEST(RelaySessionConnection, ForgottenSessionEndsWithoutAWordToTheRelay) {
  SentFrames sent;
  auto s = NewSession(sent);
  ASSERT_TRUE(s->deliver({1, "queued"}));
  // forget ends the session, drops the queued message and skips the close callback.
  s->forget();
  EXPECT_FALSE(s->ReadMessage());
  EXPECT_FALSE(s->WriteJSON("{}"));
  s->Close();
  EXPECT_TRUE(sent.closes.empty());
  EXPECT_TRUE(sent.frames.empty());
}

TEST(RelaySessionConnection, FullQueueTimesOutWithTheSessionID) {
  SentFrames sent;
  // A queue of two and a 50 ms wait for room.
  auto s = NewSession(sent, 2, 50ms);
  ASSERT_TRUE(s->deliver({2, "1"}));
  ASSERT_TRUE(s->deliver({2, "2"}));
  auto st = s->deliver({2, "3"});
  ASSERT_FALSE(st);
  // The timeout message names the full session id.
  EXPECT_EQ(st.error().Message(), "timed out queueing relay payload for session " + std::string(32, 'b'));
}

// A session that reads, but too slowly, gets the reader's allowance once
// in total, not once per message.
TEST(RelaySessionConnection, DeliverAllowanceCountsAllWaitsUntilTheQueueEmpties) {
  SentFrames sent;
  // One slot and a 300 ms allowance. The reader takes a message about every 120 ms, so twenty
  // deliveries would need about 2.4 s, but the shared allowance runs out after roughly 300 ms of
  // waiting in total.
  auto s = NewSession(sent, 1, 300ms);
  std::atomic<bool> stop{false};
  std::thread slowReader([&] {
    while (!stop) {
      std::this_thread::sleep_for(120ms);
      if (!s->ReadMessage()) return;
    }
  });
  const auto start = runtime::Clock::now();
  int delivered = 0;
  for (int i = 0; i < 20; ++i) {
    if (!s->deliver({2, "m"})) break;
    ++delivered;
  }
  const auto took = runtime::Clock::now() - start;
  stop = true;
  s->closeRemote();
  slowReader.join();
  EXPECT_LT(delivered, 20);
  EXPECT_LT(took, 1s) << "the reader waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms behind one session";

  // Once the session has caught up, the allowance is whole again.
  SentFrames sent2;
  auto t = NewSession(sent2, 1, 300ms);
  // Each round starts from an empty queue and waits about 200 ms. Over three rounds that is 600
  // ms, more than the allowance, so each pass shows the allowance resets once the queue empties.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(t->deliver({2, "a"}));
    std::thread reader([&] {
      std::this_thread::sleep_for(200ms);
      (void)t->ReadMessage();
    });
    EXPECT_TRUE(t->deliver({2, "b"})) << "round " << round;  // waits about 200 ms
    reader.join();
    (void)t->ReadMessage();  // empty again
  }
}

TEST(RelaySessionConnection, WritesFramesWithMessageTypesAndRefusesOversizedOnes) {
  SentFrames sent;
  auto s = NewSession(sent);
  // WriteJSON sends MessageType 1 with the payload unchanged.
  ASSERT_TRUE(s->WriteJSON(R"({"a":1})"));
  sessionWriter w(*s);
  // sessionWriter reports the number of bytes written and sends them as MessageType 2.
  ASSERT_EQ(w.Write(std::string_view("bytes")).value(), 5u);
  ASSERT_EQ(sent.frames.size(), 2u);
  EXPECT_EQ(sent.frames[0].Type, "session_data");
  EXPECT_EQ(sent.frames[0].MessageType, 1);
  EXPECT_EQ(sent.frames[0].BinaryPayload, R"({"a":1})");  // no line break
  EXPECT_EQ(sent.frames[1].MessageType, 2);
  EXPECT_EQ(sent.frames[1].SessionID, std::string(32, 'b'));

  // One byte over kMaxRelayFramePayloadBytes is refused with ErrRelayFrameTooLarge before anything
  // is sent, so the frame count stays at 2.
  auto big = s->WriteJSON(std::string(kMaxRelayFramePayloadBytes + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_TRUE(runtime::Is(big.error(), ErrRelayFrameTooLarge));
  EXPECT_EQ(sent.frames.size(), 2u);
}

TEST(RelaySessionConnection, ReaderSplitsMessagesButNeverMergesThem) {
  SentFrames sent;
  auto s = NewSession(sent, 256, 2s, runtime::Background(), "p:" + std::string(32, 'b'));
  ASSERT_TRUE(s->deliver({2, "abcde"}));
  ASSERT_TRUE(s->deliver({2, "fg"}));
  s->closeRemote();
  sessionReader r(*s);
  char buf[3];
  std::vector<std::string> reads;
  for (;;) {
    // With a 3-byte buffer, "abcde" comes out as "abc" then "de". The short read is not topped up
    // from "fg", which follows on its own.
    auto n = r.Read(buf, sizeof buf);
    // Read fails once the queue is drained after the remote close.
    if (!n) break;
    reads.emplace_back(buf, *n);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"abc", "de", "fg"}));
}

TEST(RelaySessionConnection, ReadEndsWhenTheTunnelStops) {
  SentFrames sent;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto s = NewSession(sent, 4, 1s, ctx);
  // Cancels from another thread; ReadMessage, waiting on an empty queue, returns a failure instead
  // of hanging.
  std::thread t([&] { cancel(); });
  EXPECT_FALSE(s->ReadMessage());
  t.join();
}

// The context of the requests a session serves ends with the session,
// whichever side closes it, and with the tunnel.
TEST(RelaySessionConnection, SessionContextEndsWithTheSession) {
  SentFrames sent;
  auto remote = NewSession(sent);
  // While the session is open, its context is not done.
  EXPECT_FALSE(remote->SessionContext().Done());
  remote->closeRemote();
  EXPECT_TRUE(remote->SessionContext().Done());

  auto local = NewSession(sent);
  local->Close();
  EXPECT_TRUE(local->SessionContext().Done());

  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto tunnel = NewSession(sent, 4, 1s, ctx);
  cancel();
  EXPECT_TRUE(tunnel->SessionContext().Done());
}

}  // namespace
}  // namespace wexlam::core
