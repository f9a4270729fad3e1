// SessionNotifier against fake connections that record, block or fail writes.
#include "core/notifier.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <boost/json/parse.hpp>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "tests/support/address_limit.h"

namespace wexlam::core {
namespace {

using namespace std::chrono_literals;

class FakeConnection final : public SessionConnection {
 public:
  explicit FakeConnection(std::string id) : id_(std::move(id)) {}

  std::string SessionID() const override { return id_; }
  runtime::Result<SessionMessage> ReadMessage() override {
    return runtime::Fail(runtime::NewError("not read here"));
  }
  runtime::Status WriteMessage(int, std::string_view) override {
    return runtime::Fail(runtime::NewError("not used here"));
  }
  runtime::Status WriteJSON(std::string_view json) override {
    std::unique_lock lock(mu_);
    ++attempts_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_ || closed_; });
    if (closed_) return runtime::Fail(runtime::NewError("closed"));
    if (failFromAttempt_ != 0 && attempts_ >= failFromAttempt_) {
      return runtime::Fail(runtime::NewError("broken pipe"));
    }
    if (delay_ > 0ms) {
      lock.unlock();
      std::this_thread::sleep_for(delay_);
      lock.lock();
    }
    writes_.emplace_back(json);
    cv_.notify_all();
    return runtime::Ok();
  }
  // Ends a blocked write, and every later one, with an error.
  runtime::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return runtime::Ok();
  }
  bool WasClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Unblock() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  // Write number n (from 1) and every later one fail.
  void FailFromAttempt(int n) {
    std::lock_guard lock(mu_);
    failFromAttempt_ = n;
  }
  void SetWriteDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }

  // Waits (up to a generous limit) until pred holds over the recorded writes.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(writes_); });
  }
  bool WaitForAttempts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return attempts_ >= n; });
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  const std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  int attempts_ = 0;
  int failFromAttempt_ = 0;
  bool blocked_ = false;
  bool closed_ = false;
  std::chrono::milliseconds delay_{0};
};

// What a connection received, split by kind: numbered notifications carry
// their test value in params, live frames {"live":n}, barriers {"marker":n}.
struct Received {
  std::vector<int> notes;
  std::vector<int> live;
  std::vector<int> markers;
};

Received Split(const std::vector<std::string>& writes) {
  Received r;
  for (const auto& w : writes) {
    auto v = boost::json::parse(w).as_object();
    if (auto* p = v.if_contains("params")) {
      r.notes.push_back(static_cast<int>(p->to_number<int64_t>()));
    } else if (auto* l = v.if_contains("live")) {
      r.live.push_back(static_cast<int>(l->as_int64()));
    } else {
      r.markers.push_back(static_cast<int>(v.at("marker").as_int64()));
    }
  }
  return r;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::string LiveFrame(int n) { return "{\"live\":" + std::to_string(n) + "}"; }

class SessionNotifierTest : public ::testing::Test {
 protected:
  void Notify(SessionNotifier& n, int value) {
    google::protobuf::UInt32Value v;
    v.set_value(static_cast<uint32_t>(value));
    ASSERT_TRUE(n.Notify(runtime::Background(), "test/n", v));
  }
  void NotifyRange(SessionNotifier& n, int from, int to) {
    for (int i = from; i <= to; ++i) Notify(n, i);
  }
  static std::shared_ptr<FakeConnection> Conn(const std::string& id) {
    return std::make_shared<FakeConnection>(id);
  }
  // The writer sends pending numbered notifications before live frames and
  // live frames in order, so once a live marker has arrived, everything
  // handed to the connection before it has been written: what it holds
  // afterwards is final. A connection still lagging may drop a marker; then
  // another one is sent.
  void Barrier(SessionNotifier& n, FakeConnection& c) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int marker = ++markers_;
      ASSERT_TRUE(n.SendJSON("{\"marker\":" + std::to_string(marker) + "}"));
      if (c.WaitUntil(
              [&](const auto& w) {
                auto m = Split(w).markers;
                return std::find(m.begin(), m.end(), marker) != m.end();
              },
              200ms)) {
        return;
      }
    }
    FAIL() << "no marker reached the connection";
  }
  static bool HasNotes(FakeConnection& c, size_t n) {
    return c.WaitUntil([&](const auto& w) { return Split(w).notes.size() >= n; });
  }

  runtime::LoggerPtr logger = std::make_shared<runtime::Logger>();
  int markers_ = 0;
};

TEST_F(SessionNotifierTest, QueuedBeforeAttachArriveInOrderAndNothingTwice) {
  SessionNotifier n(logger);
  EXPECT_TRUE(n.SendJSON(LiveFrame(1)));  // no session: nothing happens
  NotifyRange(n, 1, 3);
  auto c = Conn("s");
  n.Attach(c);
  ASSERT_TRUE(HasNotes(*c, 3));
  EXPECT_EQ(c->Writes()[0], R"({"jsonrpc":"2.0","method":"test/n","params":1})");
  // The writer has gone idle; a new notification still goes out.
  Notify(n, 4);
  ASSERT_TRUE(HasNotes(*c, 4));
  EXPECT_TRUE(n.SendJSON("   "));  // blank: ignored
  Barrier(n, *c);
  Received r = Split(c->Writes());
  EXPECT_EQ(r.notes, Range(1, 4));
  EXPECT_TRUE(r.live.empty());
  EXPECT_EQ(c->Writes().size(), 5u);  // four notifications and the marker
}

// A connection whose writer task the system refuses is closed, so that
// the phone reconnects; the reconnect gets everything from where the
// session stood.
TEST_F(SessionNotifierTest, AConnectionWithoutAWriterIsClosedAndItsSessionResumesLater) {
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  // A fresh process: no stack of an ended thread is cached for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SessionNotifier n(logger);
        NotifyRange(n, 1, 3);
        // No room for a thread while the first connection attaches.
        constexpr size_t kRoom = 64 << 20;
        if (!wexlam::testing::CapAddressSpace(kRoom)) std::_Exit(3);
        void* filler =
            ::mmap(nullptr, kRoom - (1 << 20), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (filler == MAP_FAILED) std::_Exit(4);
        auto refused = Conn("s");
        n.Attach(refused);
        if (!refused->WasClosed() || refused->Attempts() != 0) std::_Exit(5);
        ::munmap(filler, kRoom - (1 << 20));
        auto again = Conn("s");
        n.Attach(again);
        if (!HasNotes(*again, 3)) std::_Exit(6);
        std::_Exit(Split(again->Writes()).notes == Range(1, 3) && !again->WasClosed() ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionNotifierTest, KeepsOnlyTheNewestThousand) {
  SessionNotifier n(logger);
  NotifyRange(n, 1, 1001);
  auto c = Conn("late");
  n.Attach(c);
  ASSERT_TRUE(HasNotes(*c, 1000));
  Barrier(n, *c);
  EXPECT_EQ(Split(c->Writes()).notes, Range(2, 1001));
}

TEST_F(SessionNotifierTest, ConversionFailureQueuesNothing) {
  SessionNotifier n(logger);
  google::protobuf::StringValue bad;
  bad.set_value("\xff\xfe");
  auto st = n.Notify(runtime::Background(), "test/n", bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed to marshal protobuf message"), std::string::npos);
  auto c = Conn("s");
  n.Attach(c);
  Barrier(n, *c);
  EXPECT_TRUE(Split(c->Writes()).notes.empty());
}

TEST_F(SessionNotifierTest, ConcurrentNotifyGivesEveryConnectionTheSameOrder) {
  SessionNotifier n(logger);
  auto x = Conn("x");
  auto y = Conn("y");
  n.Attach(x);
  n.Attach(y);
  constexpr int kThreads = 4, kEach = 250;
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 1; i <= kEach; ++i) Notify(n, t * 1000 + i);
      });
    }
  }
  ASSERT_TRUE(HasNotes(*x, kThreads * kEach));
  ASSERT_TRUE(HasNotes(*y, kThreads * kEach));
  Barrier(n, *x);
  Barrier(n, *y);
  auto xs = Split(x->Writes()).notes;
  EXPECT_EQ(xs, Split(y->Writes()).notes);
  ASSERT_EQ(xs.size(), size_t{kThreads * kEach});
  std::vector<int> last(kThreads, 0);
  for (int v : xs) {
    int t = v / 1000, i = v % 1000;
    EXPECT_EQ(i, last[t] + 1) << "thread " << t << " out of order";
    last[t] = i;
  }
}

TEST_F(SessionNotifierTest, ReattachUnderTheSameSessionIDResumesWithoutRepeats) {
  SessionNotifier n(logger);
  auto first = Conn(kLocalSessionID);
  n.Attach(first);
  NotifyRange(n, 1, 3);
  ASSERT_TRUE(HasNotes(*first, 3));
  Barrier(n, *first);  // the deliveries are recorded once the marker is out
  n.Detach(first);
  NotifyRange(n, 4, 5);
  auto second = Conn(kLocalSessionID);
  n.Attach(second);
  ASSERT_TRUE(HasNotes(*second, 2));
  Barrier(n, *second);
  EXPECT_EQ(Split(second->Writes()).notes, Range(4, 5));
  EXPECT_EQ(Split(first->Writes()).notes, Range(1, 3));
}

// A phone that read a notification and left at once: the write had
// succeeded but the session was detached before the writer got back. The
// session that resumes must neither get it again nor race that write.
TEST_F(SessionNotifierTest, ResumeAfterADetachDuringAWriteDoesNotRepeatIt) {
  SessionNotifier n(logger);
  auto first = Conn(kLocalSessionID);
  first->Block();
  n.Attach(first);
  Notify(n, 1);
  ASSERT_TRUE(first->WaitForAttempts(1));
  n.Detach(first);
  Notify(n, 2);
  auto second = Conn(kLocalSessionID);
  n.Attach(second);
  first->Unblock();
  ASSERT_TRUE(HasNotes(*second, 1));
  Barrier(n, *second);
  EXPECT_EQ(Split(first->Writes()).notes, Range(1, 1));
  EXPECT_EQ(Split(second->Writes()).notes, Range(2, 2));
}

TEST_F(SessionNotifierTest, PrunesOnlyWhatEverySessionIDHasReceived) {
  SessionNotifier n(logger);
  auto a = Conn("a");
  auto b = Conn("b");
  b->Block();
  n.Attach(a);
  n.Attach(b);
  NotifyRange(n, 1, 3);
  ASSERT_TRUE(HasNotes(*a, 3));

  // "b" has received nothing yet: a new session ID still gets everything.
  auto c = Conn("c");
  n.Attach(c);
  ASSERT_TRUE(HasNotes(*c, 3));
  Barrier(n, *c);
  EXPECT_EQ(Split(c->Writes()).notes, Range(1, 3));

  // Once "b" has caught up, 1..3 are gone for newcomers.
  b->Unblock();
  ASSERT_TRUE(HasNotes(*b, 3));
  for (auto* x : {a.get(), b.get()}) Barrier(n, *x);
  auto d = Conn("d");
  n.Attach(d);
  Barrier(n, *d);
  EXPECT_TRUE(Split(d->Writes()).notes.empty());

  // A session ID that left keeps what it missed queued for newcomers...
  n.Detach(b);
  NotifyRange(n, 4, 5);
  ASSERT_TRUE(HasNotes(*d, 2));
  auto e = Conn("e");
  n.Attach(e);
  ASSERT_TRUE(HasNotes(*e, 2));
  Barrier(n, *e);
  EXPECT_EQ(Split(e->Writes()).notes, Range(4, 5));

  // ...until it comes back and receives it.
  auto b2 = Conn("b");
  n.Attach(b2);
  ASSERT_TRUE(HasNotes(*b2, 2));
  Barrier(n, *b2);
  EXPECT_EQ(Split(b2->Writes()).notes, Range(4, 5));
  for (auto* x : {a.get(), c.get(), d.get()}) {
    ASSERT_TRUE(HasNotes(*x, x == d.get() ? 2 : 5));
    Barrier(n, *x);
  }
  auto f = Conn("f");
  n.Attach(f);
  Barrier(n, *f);
  EXPECT_TRUE(Split(f->Writes()).notes.empty());
}

TEST_F(SessionNotifierTest, TwoConnectionsWithOneSessionIDShareTheirMark) {
  SessionNotifier n(logger);
  auto c1 = Conn("shared");
  auto c2 = Conn("shared");
  n.Attach(c1);
  n.Attach(c2);
  NotifyRange(n, 1, 50);
  // Between them they receive everything, each in ascending order.
  auto covered = [&] {
    std::vector<bool> seen(51, false);
    for (auto* c : {c1.get(), c2.get()}) {
      for (int v : Split(c->Writes()).notes) seen[v] = true;
    }
    return std::count(seen.begin() + 1, seen.end(), true) == 50;
  };
  for (int i = 0; i < 2000 && !covered(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(covered());
  for (auto* c : {c1.get(), c2.get()}) {
    auto notes = Split(c->Writes()).notes;
    EXPECT_TRUE(std::is_sorted(notes.begin(), notes.end()));
    EXPECT_EQ(std::adjacent_find(notes.begin(), notes.end()), notes.end());
  }
  Barrier(n, *c1);
  Barrier(n, *c2);
  n.Detach(c1);
  n.Detach(c2);
  // The shared mark is at 50: a returning connection gets only what is new.
  auto c3 = Conn("shared");
  n.Attach(c3);
  Notify(n, 51);
  ASSERT_TRUE(HasNotes(*c3, 1));
  Barrier(n, *c3);
  EXPECT_EQ(Split(c3->Writes()).notes, std::vector<int>{51});
}

TEST_F(SessionNotifierTest, FailedWriteDetachesAndReattachResumesAtTheFailedNotification) {
  SessionNotifier n(logger);
  auto bad = Conn("flaky");
  bad->FailFromAttempt(2);
  NotifyRange(n, 1, 3);
  n.Attach(bad);
  ASSERT_TRUE(bad->WaitForAttempts(2));
  Notify(n, 4);
  EXPECT_TRUE(n.SendJSON(LiveFrame(1)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bad->Attempts(), 2) << "a failed connection must receive nothing more";
  EXPECT_EQ(Split(bad->Writes()).notes, std::vector<int>{1});
  n.Detach(bad);  // the session's own detach after the notifier's: harmless

  auto again = Conn("flaky");
  n.Attach(again);
  ASSERT_TRUE(HasNotes(*again, 3));
  Barrier(n, *again);
  EXPECT_EQ(Split(again->Writes()).notes, Range(2, 4));
}

TEST_F(SessionNotifierTest, FailedLiveWriteDetachesToo) {
  SessionNotifier n(logger);
  auto bad = Conn("s");
  bad->FailFromAttempt(1);
  n.Attach(bad);
  EXPECT_TRUE(n.SendJSON(LiveFrame(1)));
  ASSERT_TRUE(bad->WaitForAttempts(1));
  Notify(n, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bad->Attempts(), 1);
}

TEST_F(SessionNotifierTest, DetachEndsAllWritesToTheConnection) {
  SessionNotifier n(logger);
  auto c = Conn("s");
  auto other = Conn("o");
  n.Attach(c);
  n.Attach(other);
  Notify(n, 1);
  ASSERT_TRUE(HasNotes(*c, 1));
  n.Detach(c);  // waits for c's writer to end
  const int before = c->Attempts();
  Notify(n, 2);
  EXPECT_TRUE(n.SendJSON(LiveFrame(1)));
  Barrier(n, *other);
  EXPECT_EQ(c->Attempts(), before);
}

TEST_F(SessionNotifierTest, StalledConsumerLosesOnlyLiveFramesAndDoesNotHoldBackOthers) {
  SessionNotifier::Options opts;
  opts.liveBacklogFrames = 4;
  opts.liveSendWait = 50ms;
  SessionNotifier n(logger, opts);
  auto fast = Conn("fast");
  auto slow = Conn("slow");
  slow->Block();
  n.Attach(fast);
  n.Attach(slow);
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(n.SendJSON(LiveFrame(i)));
    if (i % 10 == 0) Notify(n, i / 10);
  }
  ASSERT_TRUE(fast->WaitUntil([](const auto& w) { return w.size() >= 110; }));
  Received f = Split(fast->Writes());
  EXPECT_EQ(f.live, Range(1, 100));
  EXPECT_EQ(f.notes, Range(1, 10));

  // The stalled one still had at most one frame in its write and a full
  // backlog; every numbered notification reaches it once it reads again.
  slow->Unblock();
  ASSERT_TRUE(HasNotes(*slow, 10));
  Barrier(n, *slow);
  Received s = Split(slow->Writes());
  EXPECT_EQ(s.notes, Range(1, 10));
  EXPECT_FALSE(s.live.empty());
  EXPECT_LE(s.live.size(), 1 + opts.liveBacklogFrames);
  EXPECT_TRUE(std::is_sorted(s.live.begin(), s.live.end()));
}

TEST_F(SessionNotifierTest, ByteBoundLimitsTheBacklogToo) {
  SessionNotifier::Options opts;
  opts.liveBacklogBytes = 64;
  opts.liveSendWait = 50ms;
  SessionNotifier n(logger, opts);
  auto slow = Conn("slow");
  slow->Block();
  n.Attach(slow);
  const std::string pad(40, 'x');
  auto frame = [&](int i) { return "{\"live\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}"; };
  ASSERT_TRUE(n.SendJSON(frame(1)));
  ASSERT_TRUE(slow->WaitForAttempts(1));  // frame 1 is in the write
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(n.SendJSON(frame(i)));
  slow->Unblock();
  Barrier(n, *slow);
  // Each frame is over 32 bytes: one fits in the backlog beside the write.
  EXPECT_EQ(Split(slow->Writes()).live, (std::vector<int>{1, 2}));
}

TEST_F(SessionNotifierTest, SenderWaitsABoundedTimeThenDropsWithoutWaitingAgain) {
  SessionNotifier::Options opts;
  opts.liveBacklogFrames = 1;
  opts.liveSendWait = 1s;
  SessionNotifier n(logger, opts);
  auto slow = Conn("slow");
  slow->Block();
  n.Attach(slow);
  ASSERT_TRUE(n.SendJSON(LiveFrame(1)));
  ASSERT_TRUE(slow->WaitForAttempts(1));
  ASSERT_TRUE(n.SendJSON(LiveFrame(2)));  // fills the backlog

  auto start = runtime::Clock::now();
  ASSERT_TRUE(n.SendJSON(LiveFrame(3)));
  EXPECT_GE(runtime::Clock::now() - start, opts.liveSendWait);

  // Lagging now: a frame that does not fit is dropped at once.
  start = runtime::Clock::now();
  ASSERT_TRUE(n.SendJSON(LiveFrame(4)));
  EXPECT_LT(runtime::Clock::now() - start, opts.liveSendWait);

  slow->Unblock();
  Barrier(n, *slow);
  EXPECT_EQ(Split(slow->Writes()).live, (std::vector<int>{1, 2}));
  // Caught up: no longer lagging, frames flow again.
  ASSERT_TRUE(n.SendJSON(LiveFrame(5)));
  Barrier(n, *slow);
  EXPECT_EQ(Split(slow->Writes()).live, (std::vector<int>{1, 2, 5}));
}

TEST_F(SessionNotifierTest, MerelySlowConsumerSlowsTheSenderInsteadOfLosingFrames) {
  SessionNotifier::Options opts;
  opts.liveBacklogFrames = 2;
  opts.liveSendWait = 10s;
  SessionNotifier n(logger, opts);
  auto c = Conn("s");
  c->SetWriteDelay(2ms);
  n.Attach(c);
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(n.SendJSON(LiveFrame(i)));
  Barrier(n, *c);
  EXPECT_EQ(Split(c->Writes()).live, Range(1, 60));
}

TEST_F(SessionNotifierTest, DetachWakesASenderWaitingForThatConnection) {
  SessionNotifier::Options opts;
  opts.liveBacklogFrames = 1;
  opts.liveSendWait = 60s;
  SessionNotifier n(logger, opts);
  auto slow = Conn("slow");
  slow->Block();
  n.Attach(slow);
  ASSERT_TRUE(n.SendJSON(LiveFrame(1)));
  ASSERT_TRUE(slow->WaitForAttempts(1));
  ASSERT_TRUE(n.SendJSON(LiveFrame(2)));
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_TRUE(n.SendJSON(LiveFrame(3)));
    returned = true;
  });
  std::jthread detacher([&] { n.Detach(slow); });
  // The sender is released by the detach itself, while the write is still
  // blocked (it would otherwise wait its full minute).
  for (int i = 0; i < 4000 && !returned; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(returned);
  slow->Unblock();  // lets the write in progress end so Detach can join
  detacher.join();
  sender.join();
}

// A burst beyond the queue's limit: an attached session that reads slowly
// still gets every numbered notification, because the producer waits for it.
TEST_F(SessionNotifierTest, BurstBeyondTheQueueReachesASlowAttachedSessionWithoutHoles) {
  SessionNotifier n(logger);
  auto fast = Conn("fast");
  auto slow = Conn("slow");
  slow->SetWriteDelay(1ms);
  n.Attach(fast);
  n.Attach(slow);
  const int count = static_cast<int>(kMaxQueuedNotifications) + 500;
  NotifyRange(n, 1, count);
  ASSERT_TRUE(HasNotes(*slow, count));
  ASSERT_TRUE(HasNotes(*fast, count));
  EXPECT_EQ(Split(slow->Writes()).notes, Range(1, count));
  EXPECT_EQ(Split(fast->Writes()).notes, Range(1, count));
  EXPECT_FALSE(slow->WasClosed());
}

// A session that stays behind past the bound is closed (its phone comes
// back and resumes) rather than fed a stream with holes; the producer and
// the other sessions go on.
TEST_F(SessionNotifierTest, SessionStuckPastTheBoundIsClosedAndTheOthersGoOn) {
  SessionNotifier::Options opts;
  opts.notifyWait = 200ms;
  SessionNotifier n(logger, opts);
  auto fast = Conn("fast");
  auto stuck = Conn("stuck");
  stuck->Block();
  n.Attach(fast);
  n.Attach(stuck);
  const int count = static_cast<int>(kMaxQueuedNotifications) + 5;
  const auto start = runtime::Clock::now();
  NotifyRange(n, 1, count);
  EXPECT_LT(runtime::Clock::now() - start, 10s);
  EXPECT_TRUE(stuck->WasClosed());
  ASSERT_TRUE(HasNotes(*fast, count));
  EXPECT_EQ(Split(fast->Writes()).notes, Range(1, count));
  // It got nothing after the write that was stuck: no stream with holes.
  EXPECT_LE(Split(stuck->Writes()).notes.size(), 1u);
  stuck->Close();  // whatever happened, the write in progress ends
  n.Detach(stuck);
}

TEST_F(SessionNotifierTest, DetachDoesNotWaitForAWriteInProgress) {
  SessionNotifier n(logger);
  auto slow = Conn("slow");
  slow->Block();
  n.Attach(slow);
  Notify(n, 1);
  ASSERT_TRUE(slow->WaitForAttempts(1));
  // The write to the stalled peer may take up to its write timeout; the
  // session that ends must not wait for it.
  auto detached = std::async(std::launch::async, [&] { n.Detach(slow); });
  const bool prompt = detached.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "Detach waited for the blocked write";
  slow->Unblock();
  detached.wait();
  // Nothing more is written to it after the write in progress; the other
  // connections go on.
  auto other = Conn("o");
  n.Attach(other);
  Notify(n, 2);
  // (Whether it also gets 1 depends on whether the stalled write had been
  // recorded when it attached: the queue keeps what no session has had.)
  ASSERT_TRUE(other->WaitUntil([](const auto& w) {
    auto notes = Split(w).notes;
    return !notes.empty() && notes.back() == 2;
  }));
  EXPECT_EQ(slow->Attempts(), 1);
}

}  // namespace
}  // namespace wexlam::core
