/*
 * Runs TerminalManager against real shells (bash and sh, each skipped if missing) in an isolated
 * home, with Recorder standing in for both the state notifier and the live output session. Tests
 * drive tabs through OpenTab, WriteInput, ResizeTab, SelectTab, ClearTab and CloseTab. They then
 * compare three views: Snapshot, the recorded updates and frames, and the state file on disk.
 * Shell commands print computed values like $((6*7)), so the awaited "42" never matches the echoed
 * input. Other tests inject a failing process starter, cap address space in child processes to
 * make thread starts fail, and check the title and recent-output rules directly.
 */
#include "services/terminal/manager.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "internal/runtime/base64.h"
#include "services/terminal/state_file.h"
#include "tests/config/storage/test_env.h"
#include "tests/support/address_limit.h"
#include "tests/services/terminal/shell_test_support.h"

namespace wexlam::terminal {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Records "wexlam/terminalState" updates and live frames.
class Recorder final : public jsonrpc::Notifier, public core::LiveJSONSender {
 public:
  // Every notification must use the terminal state method; a copy is kept as a
  // TerminalStateUpdate.
  runtime::Status Notify(const runtime::Context&, std::string_view method,
                         const google::protobuf::Message& message) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(method, kTerminalStateMethod);
    v1::TerminalStateUpdate u;
    u.CopyFrom(message);
    updates_.push_back(u);
    return runtime::Ok();
  }
  runtime::Status SendJSON(std::string_view json) override {
    // The delay is taken before the lock, so a slow frame does not block Updates or Output on the
    // test thread.
    if (auto d = frameDelay_.load(); d.count() > 0) std::this_thread::sleep_for(d);
    std::lock_guard lock(mu_);
    frames_.emplace_back(json);
    return runtime::Ok();
  }
  // A slow session: each frame takes this long to hand over.
  void SetFrameDelay(std::chrono::milliseconds d) { frameDelay_ = d; }
  std::vector<v1::TerminalStateUpdate> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  void ClearUpdates() {
    std::lock_guard lock(mu_);
    updates_.clear();
  }
  // The decoded payloads of the frames for `sessionID`, joined in order.
  std::string Output(const std::string& sessionID) {
    // Every frame must be terminal_output; frames of other sessions are skipped, and base64
    // payloads are decoded into raw terminal bytes in arrival order.
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : frames_) {
      auto v = boost::json::parse(f).as_object();
      EXPECT_EQ(v.at("type").as_string(), "terminal_output");
      if (v.at("session_id").as_string() != sessionID) continue;
      out += runtime::Base64Decode(v.at("payload").as_string()).value();
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<v1::TerminalStateUpdate> updates_;
  std::vector<std::string> frames_;
  // Atomic so the delay can change while output threads call SendJSON.
  std::atomic<std::chrono::milliseconds> frameDelay_{std::chrono::milliseconds(0)};
};

class ManagerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // GetParam is a shell path; SHELL in the isolated home makes new tabs use it.
    if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    home_.Set("SHELL", GetParam());
    workspace_ = home_.Root() + "/ws";
    std::filesystem::create_directories(workspace_);
    stateFile_ = home_.Root() + "/state/terminal-sessions/ws.json";
  }
  void TearDown() override {
    if (m_) m_->Close();
  }

  // Replaces any running manager, so a test can restart on the same state file to check restore.
  // The workspace and state path are padded with spaces. Other checks, such as working_directory
  // equal to workspace_ and File() at the bare path, show these are trimmed.
  TerminalManager& Start(TerminalManagerOptions options = {}) {
    if (m_) m_->Close();
    m_ = NewTerminalManager(std::make_shared<runtime::Logger>(), &rec_, &rec_, "  " + workspace_ + " ",
                            " " + stateFile_, std::move(options));
    m_->EnsureInitialized(workspace_);
    return *m_;
  }
  // Snapshot(true), so recent_output is filled in.
  v1::TerminalTab Tab(size_t i) { return m_->Snapshot(true).tabs(static_cast<int>(i)); }
  void Type(const v1::TerminalTab& tab, const std::string& text) {
    ASSERT_TRUE(m_->WriteInput(runtime::Background(), tab.session_id(), text).has_value());
  }
  bool SeesOutput(const v1::TerminalTab& tab, const std::string& needle) {
    return Eventually([&] { return rec_.Output(tab.session_id()).find(needle) != std::string::npos; });
  }
  // Reads the state file as the manager wrote it, apart from the in-memory state.
  std::optional<v1::GetTerminalStateResponse> File() { return LoadTerminalStateSnapshot(stateFile_).value(); }

  testenv::IsolatedHome home_;
  std::string workspace_, stateFile_;
  Recorder rec_;
  std::unique_ptr<TerminalManager> m_;
};

TEST_P(ManagerTest, FirstStartOpensOneTabAndAnnouncesIt) {
  Start();
  auto snap = m_->Snapshot(true);
  ASSERT_EQ(snap.tabs_size(), 1);
  const auto& t = snap.tabs(0);
  EXPECT_EQ(t.title(), "Terminal 1");
  // A tab opened without a request is 80 by 24 in the workspace and becomes active.
  EXPECT_EQ(t.columns(), 80);
  EXPECT_EQ(t.rows(), 24);
  EXPECT_EQ(t.working_directory(), workspace_);
  EXPECT_EQ(t.status(), v1::TERMINAL_TAB_STATUS_OPEN);
  EXPECT_EQ(snap.active_tab_id(), t.id());
  EXPECT_TRUE(t.id().starts_with("terminal-"));
  EXPECT_TRUE(t.session_id().starts_with("terminal-session-"));

  // Exactly one announcement, carrying the tab and the active id but leaving recent output out.
  auto updates = rec_.Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].tabs_size(), 1);
  EXPECT_TRUE(updates[0].has_active_tab_id());
  EXPECT_FALSE(updates[0].tabs(0).has_recent_output());
  auto file = File();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->tabs(0).id(), t.id());
  // The file holds at least the announced state; the shell's first output
  // (its prompt) may already have been written after it.
  EXPECT_GE(file->version(), updates[0].version());

  // Owner-only file and directory.
  EXPECT_EQ(testenv::ModeOf(stateFile_), 0600);
  EXPECT_EQ(testenv::ModeOf(std::filesystem::path(stateFile_).parent_path()), 0700);

  // Snapshot(false) leaves recent output out; Snapshot(true) has it, empty or not.
  EXPECT_FALSE(m_->Snapshot(false).tabs(0).has_recent_output());
  EXPECT_TRUE(m_->Snapshot(true).tabs(0).has_recent_output());
}

TEST_P(ManagerTest, InputReachesTheShellAndOutputComesBackInOrder) {
  Start();
  auto tab = Tab(0);
  // "end42" is computed by the shell, so it never matches the echoed command line.
  Type(tab, "for i in 1 2 3 4 5 6 7 8 9; do echo line$i; done; echo end$((6*7))\n");
  ASSERT_TRUE(SeesOutput(tab, "end42")) << rec_.Output(tab.session_id());
  std::string out = rec_.Output(tab.session_id());
  size_t last = 0;
  for (int i = 1; i <= 9; ++i) {
    // The first occurrence after the echoed command line.
    size_t at = out.find("line" + std::to_string(i) + "\r\n", last);
    ASSERT_NE(at, std::string::npos) << out;
    last = at;
  }
  // The tab's recent_output follows the live frames.
  EXPECT_TRUE(Eventually([&] { return Tab(0).recent_output().find("end42") != std::string::npos; }));
}

TEST_P(ManagerTest, WriteInputErrors) {
  Start();
  auto ctx = runtime::Background();
  // A whitespace-only id counts as empty.
  EXPECT_EQ(m_->WriteInput(ctx, "  ", "x").error().Message(), "session_id cannot be empty");
  EXPECT_EQ(m_->WriteInput(ctx, "", "").error().Message(), "session_id cannot be empty");
  // Empty input is accepted even for an unknown id; non-empty input to it is an error.
  EXPECT_TRUE(m_->WriteInput(ctx, "nobody", "").has_value());
  EXPECT_EQ(m_->WriteInput(ctx, "nobody", "x").error().Message(), "terminal session \"nobody\" not found");
  auto tab = Tab(0);
  Type(tab, "exit 3\n");
  ASSERT_TRUE(Eventually([&] { return Tab(0).status() == v1::TERMINAL_TAB_STATUS_EXITED; }));
  // After its shell exits the session still exists but takes no input.
  EXPECT_EQ(m_->WriteInput(ctx, tab.session_id(), "x").error().Message(),
            "terminal session \"" + tab.session_id() + "\" is not running");
}

TEST_P(ManagerTest, ExitCodesAreRecordedWithoutExtraText) {
  Start();
  auto ctx = runtime::Background();
  auto second = m_->OpenTab(ctx, nullptr, workspace_).value();
  Type(Tab(0), "exit 3\n");
  Type(second, "kill -9 $$\n");
  ASSERT_TRUE(Eventually([&] {
    auto s = m_->Snapshot(true);
    return s.tabs(0).status() == v1::TERMINAL_TAB_STATUS_EXITED && s.tabs(1).status() == v1::TERMINAL_TAB_STATUS_EXITED;
  }));
  auto s = m_->Snapshot(true);
  EXPECT_EQ(s.tabs(0).exit_code(), 3);
  // A shell killed by a signal has exit code -1.
  EXPECT_EQ(s.tabs(1).exit_code(), -1);
  // No exit banner is added to the output.
  EXPECT_EQ(s.tabs(0).recent_output().find("[terminal exited"), std::string::npos);
  // The exit was announced with the tab and persisted.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& u : rec_.Updates()) {
      for (const auto& t : u.tabs()) {
        if (t.id() == s.tabs(0).id() && t.exit_code() == 3) return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(Eventually([&] { return File()->tabs(0).status() == v1::TERMINAL_TAB_STATUS_EXITED; }));
}

// The shell ends while its last output still waits in the terminal for a
// slow reader: that output is kept, and the exit comes after it.
TEST_P(ManagerTest, OutputWrittenJustBeforeTheExitIsKept) {
  Start();
  // At 10 ms per frame the 20000 lines are handed over slowly, so the shell exits while output is
  // still queued; 20 s lets it drain.
  rec_.SetFrameDelay(10ms);
  Type(Tab(0), "seq 1 20000; exit 4\n");
  ASSERT_TRUE(Eventually([&] { return Tab(0).status() == v1::TERMINAL_TAB_STATUS_EXITED; }, 20s));
  auto tab = Tab(0);
  EXPECT_EQ(tab.exit_code(), 4);
  // The last line survives both in the tab's recent output and in the frames sent.
  EXPECT_NE(tab.recent_output().find("\n20000\r\n"), std::string::npos);
  EXPECT_NE(rec_.Output(tab.session_id()).find("\n20000\r\n"), std::string::npos);
}

TEST_P(ManagerTest, TitlesSelectionAndClosing) {
  Start();
  auto ctx = runtime::Background();
  auto first = Tab(0);
  v1::OpenTerminalTabRequest req;
  // "Terminal 4" counts for numbering, " build " is trimmed, and "Terminal7" (no space) does not
  // count, so the next default title is "Terminal 5".
  req.set_title("Terminal 4");
  auto t4 = m_->OpenTab(ctx, &req, workspace_).value();
  req.set_title(" build ");
  auto build = m_->OpenTab(ctx, &req, workspace_).value();
  EXPECT_EQ(build.title(), "build");
  req.set_title("Terminal7");
  m_->OpenTab(ctx, &req, workspace_).value();
  auto t5 = m_->OpenTab(ctx, nullptr, workspace_).value();
  EXPECT_EQ(t5.title(), "Terminal 5");
  // Unlike the first tab's announcement, a tab returned by OpenTab carries recent_output.
  EXPECT_TRUE(t5.has_recent_output());
  // The newest tab becomes active.
  EXPECT_EQ(m_->Snapshot(false).active_tab_id(), t5.id());

  // Selecting the selected tab changes nothing and sends nothing.
  rec_.ClearUpdates();
  ASSERT_TRUE(m_->SelectTab(ctx, t5.id()).has_value());
  EXPECT_TRUE(rec_.Updates().empty());
  // The id is trimmed, and the update carries only the new active id, no tabs.
  ASSERT_TRUE(m_->SelectTab(ctx, " " + t4.id()).has_value());
  ASSERT_EQ(rec_.Updates().size(), 1u);
  EXPECT_EQ(rec_.Updates()[0].tabs_size(), 0);
  EXPECT_EQ(rec_.Updates()[0].active_tab_id(), t4.id());

  // Closing the selected second tab selects the one after it.
  rec_.ClearUpdates();
  // Tab order is first, t4, build, Terminal7, t5; closing the active t4 selects build, the tab
  // after it.
  ASSERT_TRUE(m_->CloseTab(ctx, t4.id()).has_value());
  EXPECT_EQ(m_->Snapshot(false).active_tab_id(), build.id());
  ASSERT_EQ(rec_.Updates().size(), 1u);
  EXPECT_EQ(rec_.Updates()[0].removed_tab_ids(0), t4.id());
  EXPECT_EQ(rec_.Updates()[0].active_tab_id(), build.id());
  // Closing a tab that is not selected sends no selection.
  rec_.ClearUpdates();
  ASSERT_TRUE(m_->CloseTab(ctx, first.id()).has_value());
  // The removal of an inactive tab is announced without an active id.
  EXPECT_FALSE(rec_.Updates()[0].has_active_tab_id());
  // Closing the selected last tab selects the new last tab.
  ASSERT_TRUE(m_->SelectTab(ctx, t5.id()).has_value());
  // t5 is last; after closing it, the active tab is the new last, Terminal7.
  ASSERT_TRUE(m_->CloseTab(ctx, t5.id()).has_value());
  auto snap = m_->Snapshot(false);
  EXPECT_EQ(snap.active_tab_id(), snap.tabs(snap.tabs_size() - 1).id());

  // Every announced version is newer than the one before.
  auto all = rec_.Updates();
  // Versions strictly increase across every update in this test.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i].version(), all[i - 1].version());

  // The three operations share one signature taking a tab id, so one loop checks their common
  // errors through member pointers.
  for (auto op : {&TerminalManager::SelectTab, &TerminalManager::ClearTab, &TerminalManager::CloseTab}) {
    EXPECT_EQ((m_.get()->*op)(ctx, " ").error().Message(), "tab_id cannot be empty");
    EXPECT_EQ((m_.get()->*op)(ctx, "nope").error().Message(), "terminal tab \"nope\" not found");
  }
}

TEST_P(ManagerTest, ClosingTheLastTabOpensAReplacementInItsPlace) {
  Start();
  auto ctx = runtime::Background();
  // sub exists before the cd, so the directory change succeeds.
  std::filesystem::create_directories(workspace_ + "/sub");
  v1::ResizeTerminalTabRequest resize;
  auto only = Tab(0);
  resize.set_tab_id(only.id());
  resize.set_columns(132);
  resize.set_rows(50);
  // The 132 by 50 size and the cd are state the replacement tab must inherit.
  ASSERT_TRUE(m_->ResizeTab(ctx, &resize).has_value());
  Type(only, "cd sub\n");
  // The directory change is announced (after the state changed).
  ASSERT_TRUE(Eventually([&] {
    for (const auto& u : rec_.Updates()) {
      if (u.tabs_size() == 1 && u.tabs(0).working_directory() == workspace_ + "/sub") return true;
    }
    return false;
  }));

  rec_.ClearUpdates();
  // One update carries both the removal and the new tab. The new tab keeps the closed tab's
  // directory and size, gets a new id and the title "Terminal 1", and becomes active.
  ASSERT_TRUE(m_->CloseTab(ctx, only.id()).has_value());
  auto updates = rec_.Updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto& u = updates[0];
  ASSERT_EQ(u.removed_tab_ids_size(), 1);
  EXPECT_EQ(u.removed_tab_ids(0), only.id());
  ASSERT_EQ(u.tabs_size(), 1);
  EXPECT_EQ(u.tabs(0).title(), "Terminal 1");
  EXPECT_EQ(u.tabs(0).working_directory(), workspace_ + "/sub");
  EXPECT_EQ(u.tabs(0).columns(), 132);
  EXPECT_EQ(u.tabs(0).rows(), 50);
  EXPECT_EQ(u.active_tab_id(), u.tabs(0).id());
  EXPECT_NE(u.tabs(0).id(), only.id());
}

TEST_P(ManagerTest, ResizeIsSeenByTheShell) {
  Start();
  auto ctx = runtime::Background();
  auto tab = Tab(0);
  v1::ResizeTerminalTabRequest req;
  req.set_tab_id(tab.id());
  req.set_columns(101);
  // Rows 0 leaves the row count at 24, while columns become 101.
  req.set_rows(0);
  rec_.ClearUpdates();
  ASSERT_TRUE(m_->ResizeTab(ctx, &req).has_value());
  Type(tab, "stty size; echo sized$((9*9))\n");
  ASSERT_TRUE(SeesOutput(tab, "sized81"));
  // stty size prints "rows columns", hence "24 101".
  EXPECT_NE(rec_.Output(tab.session_id()).find("24 101"), std::string::npos) << rec_.Output(tab.session_id());
  ASSERT_FALSE(rec_.Updates().empty());
  EXPECT_EQ(rec_.Updates()[0].tabs(0).columns(), 101);
  // A resize does not announce a selection.
  EXPECT_FALSE(rec_.Updates()[0].has_active_tab_id());
  EXPECT_EQ(m_->ResizeTab(ctx, nullptr).error().Message(), "tab_id cannot be empty");
  req.set_tab_id("gone");
  EXPECT_EQ(m_->ResizeTab(ctx, &req).error().Message(), "terminal tab \"gone\" not found");
}

TEST_P(ManagerTest, ClearEmptiesOutputOnlyWhenThereIsSome) {
  Start();
  auto ctx = runtime::Background();
  auto tab = Tab(0);
  Type(tab, "echo hello$((2+3))\n");
  ASSERT_TRUE(Eventually([&] { return Tab(0).recent_output().find("hello5") != std::string::npos; }));
  // Let the prompt settle so no output arrives after the clear.
  std::this_thread::sleep_for(300ms);
  rec_.ClearUpdates();
  ASSERT_TRUE(m_->ClearTab(ctx, tab.id()).has_value());
  ASSERT_EQ(rec_.Updates().size(), 1u);
  // The cleared tab is announced with recent_output present but empty.
  EXPECT_TRUE(rec_.Updates()[0].tabs(0).has_recent_output());
  EXPECT_EQ(rec_.Updates()[0].tabs(0).recent_output(), "");
  EXPECT_EQ(Tab(0).recent_output(), "");
  rec_.ClearUpdates();
  // A second clear finds nothing to empty and sends no update.
  ASSERT_TRUE(m_->ClearTab(ctx, tab.id()).has_value());
  EXPECT_TRUE(rec_.Updates().empty());
}

TEST_P(ManagerTest, AMissingDirectoryGivesAFailureTab) {
  Start();
  // A working directory that does not exist gives an exited tab with code 1: a failure banner,
  // then the error text, ending in a newline. The tab is still made active.
  auto tab = m_->OpenTab(runtime::Background(), nullptr, workspace_ + "/missing").value();
  EXPECT_EQ(tab.status(), v1::TERMINAL_TAB_STATUS_EXITED);
  EXPECT_EQ(tab.exit_code(), 1);
  EXPECT_TRUE(tab.recent_output().starts_with("[failed to start terminal session]\n")) << tab.recent_output();
  EXPECT_TRUE(tab.recent_output().ends_with("\n"));
  EXPECT_EQ(m_->Snapshot(false).active_tab_id(), tab.id());
}

TEST_P(ManagerTest, RestoreBringsBackTabsWithTheirIdsAndOutput) {
  // Output is written only by Close here: the periodic write never comes.
  Start({.persistDelay = std::chrono::hours(1)});
  auto ctx = runtime::Background();
  auto open = Tab(0);
  auto exited = m_->OpenTab(ctx, nullptr, workspace_).value();
  Type(exited, "exit 2\n");
  ASSERT_TRUE(Eventually([&] { return Tab(1).status() == v1::TERMINAL_TAB_STATUS_EXITED; }));
  // Selecting the first tab makes the restored active id checkable.
  ASSERT_TRUE(m_->SelectTab(ctx, open.id()).has_value());
  Type(open, "echo before$((3*3))\n");
  ASSERT_TRUE(Eventually([&] { return Tab(0).recent_output().find("before9") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);  // the prompt after it
  auto before = m_->Snapshot(true);
  m_->Close();
  // A clean shutdown writes the final state, output included.
  auto file = File();
  ASSERT_TRUE(file.has_value());
  // After Close the file holds exactly the version and output of the last snapshot.
  EXPECT_EQ(file->version(), before.version());
  EXPECT_EQ(file->tabs(0).recent_output(), before.tabs(0).recent_output());
  // The tab is stored as OPEN even though Close ended its shell.
  EXPECT_EQ(file->tabs(0).status(), v1::TERMINAL_TAB_STATUS_OPEN);

  rec_.ClearUpdates();
  Start();
  auto snap = m_->Snapshot(true);
  ASSERT_EQ(snap.tabs_size(), 2);
  // Restored tabs keep their ids, session ids, order, status and exit code; the exited tab is not
  // started again.
  EXPECT_EQ(snap.tabs(0).id(), open.id());
  EXPECT_EQ(snap.tabs(0).session_id(), open.session_id());
  EXPECT_EQ(snap.tabs(0).status(), v1::TERMINAL_TAB_STATUS_OPEN);
  // starts_with, because the new shell may already have printed its prompt after the restored
  // output.
  EXPECT_TRUE(snap.tabs(0).recent_output().starts_with(before.tabs(0).recent_output()));
  EXPECT_EQ(snap.tabs(1).id(), exited.id());
  EXPECT_EQ(snap.tabs(1).status(), v1::TERMINAL_TAB_STATUS_EXITED);
  EXPECT_EQ(snap.tabs(1).exit_code(), 2);
  EXPECT_EQ(snap.active_tab_id(), open.id());
  // The restart is a new version, announced once with both tabs.
  EXPECT_GT(snap.version(), before.version());
  ASSERT_EQ(rec_.Updates().size(), 1u);
  EXPECT_EQ(rec_.Updates()[0].tabs_size(), 2);
  EXPECT_TRUE(rec_.Updates()[0].has_active_tab_id());

  // The restored tab has a fresh, working shell under the old session id.
  Type(snap.tabs(0), "echo after$((4*4))\n");
  ASSERT_TRUE(SeesOutput(snap.tabs(0), "after16"));
}

TEST_P(ManagerTest, CloseLeavesNoShellRunning) {
  Start();
  auto ctx = runtime::Background();
  m_->OpenTab(ctx, nullptr, workspace_).value();
  std::vector<std::string> pidFiles;
  for (int i = 0; i < 2; ++i) {
    auto tab = Tab(static_cast<size_t>(i));
    std::string f = home_.Root() + "/pid" + std::to_string(i);
    // The shell writes its own pid ($$) to a file; the newline marks the write as complete before
    // the file is read.
    Type(tab, "echo $$ > " + f + "\n");
    pidFiles.push_back(f);
  }
  std::vector<int> pids;
  for (const auto& f : pidFiles) {
    ASSERT_TRUE(Eventually([&] { return testenv::Slurp(f).value_or("").find('\n') != std::string::npos; }));
    pids.push_back(std::stoi(testenv::Slurp(f).value()));
  }
  // A shell of a closed tab is ended too.
  ASSERT_TRUE(m_->CloseTab(ctx, Tab(0).id()).has_value());
  m_->Close();
  // Signal 0 only checks the pid; a failure means no such process remains.
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "shell " << pid << " is still running";
  // After Close the manager holds no tabs.
  EXPECT_EQ(m_->Snapshot(false).tabs_size(), 0);
}

TEST_P(ManagerTest, OutputBurstsAreCoalescedAndTheFileEndsNewest) {
  Start();
  auto tab = Tab(0);
  auto before = GetPersistStats(*m_);
  Type(tab, "seq 1 200000; echo flood$((5*5))\n");
  ASSERT_TRUE(SeesOutput(tab, "flood25"));
  // Three persist delays leave time for the last pending write.
  std::this_thread::sleep_for(kTerminalPersistDelay * 3);
  auto after = GetPersistStats(*m_);
  // Hundreds of reads; a handful of writes (a few per persist delay).
  EXPECT_LT(after.writes - before.writes, 40u);
  auto file = File();
  ASSERT_TRUE(file.has_value());
  // The last write carries the newest version.
  EXPECT_EQ(file->version(), m_->Snapshot(false).version());
  EXPECT_NE(file->tabs(0).recent_output().find("flood25"), std::string::npos);
  // The burst is expected to fill recent output to exactly its cap.
  EXPECT_EQ(Tab(0).recent_output().size(), kMaxRecentOutput);
}

// Test names end in bash or sh instead of an index.
INSTANTIATE_TEST_SUITE_P(RealShells, ManagerTest, ::testing::Values("/bin/bash", "/bin/sh"),
                         [](const auto& info) { return info.param == "/bin/bash" ? "bash" : "sh"; });

TEST(TerminalManager, ShellStartFailuresBecomeExitedTabs) {
  testenv::IsolatedHome home;
  std::string stateFile = home.Root() + "/s/t.json";
  TerminalManagerOptions failing;
  // Every start fails, so each tab, the first included, is exited and shows the error after a
  // banner.
  failing.startProcess = [](const std::string&, int, int) -> runtime::Result<TerminalProcessPtr> {
    return runtime::Fail(runtime::NewError("no ptys left"));
  };
  Recorder rec;
  auto m = NewTerminalManager(std::make_shared<runtime::Logger>(), &rec, &rec, home.Root(), stateFile, failing);
  m->EnsureInitialized(home.Root());
  auto tab = m->Snapshot(true).tabs(0);
  EXPECT_EQ(tab.status(), v1::TERMINAL_TAB_STATUS_EXITED);
  EXPECT_EQ(tab.recent_output(), "[failed to start terminal session]\nno ptys left\n");
  // Closing the only tab opens a replacement, which fails the same way.
  ASSERT_TRUE(m->CloseTab(runtime::Background(), tab.id()).has_value());
  ASSERT_EQ(m->Snapshot(false).tabs_size(), 1);
  EXPECT_EQ(m->Snapshot(false).tabs(0).status(), v1::TERMINAL_TAB_STATUS_EXITED);
  m->Close();

  // A persisted OPEN tab whose shell cannot be restarted says so.
  v1::GetTerminalStateResponse saved;
  // A hand-written file with only ids, status and output; title, size and directory are left
  // unset.
  auto* t = saved.add_tabs();
  t->set_id("terminal-1");
  t->set_session_id("terminal-session-1");
  t->set_status(v1::TERMINAL_TAB_STATUS_OPEN);
  t->set_recent_output("old\n");
  ASSERT_TRUE(WriteTerminalStateSnapshot(stateFile, &saved).has_value());
  // No EnsureInitialized here: the tab comes from the file.
  m = NewTerminalManager(std::make_shared<runtime::Logger>(), &rec, &rec, home.Root(), stateFile, failing);
  auto restored = m->Snapshot(true);
  ASSERT_EQ(restored.tabs_size(), 1);
  EXPECT_EQ(restored.tabs(0).title(), "Terminal 1");
  EXPECT_EQ(restored.tabs(0).columns(), 80);
  EXPECT_EQ(restored.tabs(0).working_directory(), home.Root());
  // The restore failure is appended after the saved output, under its own banner.
  EXPECT_EQ(restored.tabs(0).recent_output(), "old\n[failed to restore terminal session]\nno ptys left\n");
  EXPECT_EQ(restored.active_tab_id(), "terminal-1");
  // Without a version in the file, the version is about now.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // 60e9 ns is 60 s of tolerance.
  EXPECT_NEAR(static_cast<double>(restored.version()), static_cast<double>(now), 60e9);
  m->Close();
}

// The size of a new thread's stack, which the address-space cap must leave
// room for (or not).
size_t ThreadStackBytes() {
  // Reads the default attributes new threads get, through glibc's pthread_getattr_default_np; 0
  // means unknown and fails the test below.
  pthread_attr_t attr;
  size_t bytes = 0;
  if (::pthread_getattr_default_np(&attr) != 0) return 0;
  ::pthread_attr_getstacksize(&attr, &bytes);
  ::pthread_attr_destroy(&attr);
  return bytes;
}

// A tab's shell needs two tasks. When the system refuses either, the tab
// is an exited one that says why, its shell is ended and reaped, and the
// other tabs go on.
TEST(TerminalManagerDeathTest, ATabWhoseTasksCannotStartHasExitedAndLeavesNoShell) {
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  // A fresh process: no stack of an ended thread is cached for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t stack = ThreadStackBytes();
  ASSERT_GT(stack, 0u);
  // Room for no task at all, or for the first one but not the second.
  for (const size_t room : {stack / 2, stack + stack / 2}) {
    // Runs in the child; each nonzero return code names the step that failed and is read from the
    // exit status.
    auto run = [room]() -> int {
      testenv::IsolatedHome home;
      home.Set("SHELL", "/bin/sh");
      std::atomic<int> lastPid{0};
      TerminalManagerOptions options;
      // Wraps the real starter to record the shell's pid, so the test can check that pid is reaped
      // after its tasks fail.
      options.startProcess = [&lastPid](const std::string& dir, int columns, int rows) {
        auto proc = StartTerminalProcess(dir, columns, rows);
        if (proc) lastPid = (*proc)->PID();
        return proc;
      };
      Recorder rec;
      auto m = NewTerminalManager(std::make_shared<runtime::Logger>(), &rec, &rec, home.Root(), "", options);
      m->EnsureInitialized(home.Root());
      const auto first = m->Snapshot(false).tabs(0);
      // Waits for the first shell's prompt, so its tasks are running before the cap.
      if (!Eventually([&] { return !rec.Output(first.session_id()).empty(); })) return 3;  // its prompt

      if (!wexlam::testing::CapAddressSpace(room)) return 4;
      auto tab = m->OpenTab(runtime::Background(), nullptr, home.Root());
      if (!tab) return 5;
      if (tab->status() != v1::TERMINAL_TAB_STATUS_EXITED || tab->exit_code() != 1) return 6;
      if (!tab->recent_output().starts_with("[failed to start terminal session]\nstarting a thread: ")) return 7;
      // Gone, and reaped: not even a zombie holds the pid.
      const int pid = lastPid.load();
      // ESRCH means the pid is gone altogether; a zombie would still answer kill(pid, 0).
      if (!Eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) return 8;
      // The first tab, started before the cap, still works.
      if (!m->WriteInput(runtime::Background(), first.session_id(), "echo still$((6*7))\n")) return 9;
      if (!Eventually([&] { return rec.Output(first.session_id()).find("still42") != std::string::npos; })) return 10;
      m->Close();
      return 0;
    };
    // _Exit ends the child with run's code without running destructors or exit handlers.
    EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "") << "room for " << room << " bytes";
  }
}

// Without the task that gathers output into periodic writes, output is
// written to the state file as it comes.
TEST(TerminalManagerDeathTest, WithoutAPersisterTaskOutputIsWrittenAtOnce) {
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = []() -> int {
    testenv::IsolatedHome home;
    home.Set("SHELL", "/bin/sh");
    const std::string stateFile = home.Root() + "/state/t.json";
    Recorder rec;
    // No room for a thread while the manager is made; room for the shell's
    // tasks afterwards.
    constexpr size_t kRoom = 64 << 20;
    if (!wexlam::testing::CapAddressSpace(kRoom)) return 3;
    // A PROT_NONE, MAP_NORESERVE mapping of 63 MiB takes up address space without using memory. It
    // leaves about 1 MiB of the 64 MiB room, too little for a thread stack while the manager is
    // made.
    void* filler = ::mmap(nullptr, kRoom - (1 << 20), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (filler == MAP_FAILED) return 4;
    auto m = NewTerminalManager(std::make_shared<runtime::Logger>(), &rec, &rec, home.Root(), stateFile,
                                {.persistDelay = std::chrono::hours(1)});
    ::munmap(filler, kRoom - (1 << 20));
    m->EnsureInitialized(home.Root());
    const auto tab = m->Snapshot(false).tabs(0);
    // The tab itself must still be a working shell.
    if (tab.status() != v1::TERMINAL_TAB_STATUS_OPEN) return 5;
    if (!m->WriteInput(runtime::Background(), tab.session_id(), "echo saved$((6*7))\n")) return 6;
    // With persistDelay set to an hour, only a write made as output arrives can put saved42 in the
    // file in time.
    const bool saved = Eventually([&] {
      auto file = LoadTerminalStateSnapshot(stateFile);
      return file && *file && (*file)->tabs(0).recent_output().find("saved42") != std::string::npos;
    });
    m->Close();
    return saved ? 0 : 7;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

TEST(TerminalManagerRules, TitleNumbers) {
  struct Case {
    std::vector<std::string> titles;
    std::string next;
  };
  // The next title is one above the highest "Terminal N" number, read after trimming and ignoring
  // text after the number, so "+3" counts as 3. Titles without the space, in another case, or with
  // no number do not count.
  const Case cases[] = {
      {{}, "Terminal 1"},
      {{"Terminal 1", "Terminal 4", "build"}, "Terminal 5"},
      {{"Terminal7"}, "Terminal 1"},
      {{"  Terminal   9 (old)  "}, "Terminal 10"},
      {{"Terminal +3", "Terminal -8"}, "Terminal 4"},
      {{"terminal 5", "Terminal x"}, "Terminal 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NextTabTitle(c.titles), c.next);
}

TEST(TerminalManagerRules, RecentOutputKeepsTheLastBytes) {
  // Two bytes short of the cap plus four bytes drops the two oldest a's, leaving kMaxRecentOutput
  // bytes that end in "aabcde".
  std::string out(kMaxRecentOutput - 2, 'a');
  AppendTerminalRecentOutput(out, "bcde");
  ASSERT_EQ(out.size(), kMaxRecentOutput);
  EXPECT_TRUE(out.ends_with("aabcde"));
  EXPECT_EQ(out.substr(0, 2), "aa");
  // A chunk bigger than the cap replaces everything and keeps its own last bytes, so the final
  // byte is 'y'.
  std::string huge(kMaxRecentOutput + 10, 'x');
  huge.back() = 'y';
  AppendTerminalRecentOutput(out, huge);
  EXPECT_EQ(out.size(), kMaxRecentOutput);
  EXPECT_EQ(out.back(), 'y');
}

}  // namespace
}  // namespace wexlam::terminal
