#include "services/terminal/manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/ioutils/private_file.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/thread.h"
#include "internal/termstream/stream_frame.h"
#include "services/terminal/state_file.h"
#include "internal/runtime/mutex.h"

namespace wexlam::terminal {

namespace {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Trimmed(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

runtime::Error TabNotFound(std::string_view id) {
  return runtime::Errorf("terminal tab {} not found", runtime::Quote(id));
}

// How long an exit waits for the shell's last output to be read.
constexpr std::chrono::seconds kReaderDrainWait{2};

const runtime::Error ErrEmptyTabID = runtime::NewError("tab_id cannot be empty");

std::pair<int32_t, int32_t> NormalizeTerminalSize(int32_t columns, int32_t rows) {
  return {columns <= 0 ? 80 : columns, rows <= 0 ? 24 : rows};
}

// A running shell with its reader and waiter tasks. Kept in the manager's
// shell list until both tasks have ended and been joined.
struct Shell {
  TerminalProcessPtr process;
  // Fired when the reader has ended. The waiter waits for it (bounded by
  // kReaderDrainWait) before recording the exit, so output the shell wrote
  // just before it ended is not dropped as output of an ended shell.
  runtime::Signal readerDone;
  std::jthread reader;
  std::jthread waiter;
  std::atomic<int> running{2};
};

struct TabState {
  std::string ID;
  std::string SessionID;
  std::string Title;
  std::string WorkingDirectory;
  v1::TerminalTabStatus Status = v1::TERMINAL_TAB_STATUS_OPEN;
  int32_t ExitCode = 0;
  int32_t Columns = 80;
  int32_t Rows = 24;
  std::string RecentOutput;
  std::shared_ptr<Shell> shell;  // absent once the shell has ended or failed to start

  TerminalProcessPtr Process() const { return shell ? shell->process : nullptr; }
};

v1::TerminalTab CloneTerminalTab(const TabState& tab, bool includeOutput) {
  v1::TerminalTab out;
  out.set_id(tab.ID);
  out.set_session_id(tab.SessionID);
  out.set_title(tab.Title);
  out.set_working_directory(tab.WorkingDirectory);
  out.set_status(tab.Status);
  out.set_exit_code(tab.ExitCode);
  out.set_columns(tab.Columns);
  out.set_rows(tab.Rows);
  if (includeOutput) out.set_recent_output(tab.RecentOutput);
  return out;
}

class Manager final : public TerminalManager {
 public:
  Manager(runtime::LoggerPtr logger, jsonrpc::Notifier* notifier, core::LiveJSONSender* liveSender,
          std::string workspaceDir, std::string stateFile, TerminalManagerOptions options)
      : logger_(std::move(logger)),
        notifier_(notifier),
        liveSender_(liveSender),
        workspaceDir_(std::move(workspaceDir)),
        stateFile_(std::move(stateFile)),
        options_(std::move(options)),
        version_(UnixNanos()) {
    if (!stateFile_.empty()) {
      auto persister = runtime::StartThread<std::jthread>([this](std::stop_token stop) { PersistLoop(stop); });
      if (persister) {
        persister_ = std::move(*persister);
        periodicWrites_ = true;
      } else {
        // Without the task that gathers output into periodic writes, output
        // is written as it comes: the tabs and their state stay as they are.
        logger_->Warn("Terminal state is written on every change: no task for periodic writes",
                      {{"path", stateFile_}, {"error", persister.error().Message()}});
      }
    }
  }

  ~Manager() override { Close(); }

  void Restore();

  void EnsureInitialized(std::string_view dir) override {
    std::optional<v1::TerminalStateUpdate> update;
    {
      runtime::LockGuard lock(mu_);
      if (!EnsureInitializedLocked(dir)) return;
      AdvanceVersionLocked();
      update = UpdateLocked(AllTabsLocked(), true);
    }
    PersistAndNotify(update);
  }

  v1::GetTerminalStateResponse Snapshot(bool include) override {
    runtime::LockGuard lock(mu_);
    return SnapshotLocked(include);
  }

  runtime::Result<v1::TerminalTab> OpenTab(const runtime::Context&, const v1::OpenTerminalTabRequest* req,
                                           std::string_view defaultDir) override {
    std::string title = req != nullptr ? Trimmed(req->title()) : "";
    int32_t columns = req != nullptr ? req->columns() : 0;
    int32_t rows = req != nullptr ? req->rows() : 0;
    v1::TerminalTab result;
    std::optional<runtime::Error> startErr;
    std::string tabID;
    std::optional<v1::TerminalStateUpdate> update;
    {
      runtime::LockGuard lock(mu_);
      auto [tab, err] = NewTabStateLocked(title, defaultDir, columns, rows);
      startErr = std::move(err);
      tabID = tab.ID;
      result = CloneTerminalTab(tab, true);
      activeTabID_ = tab.ID;
      tabs_.push_back(std::move(tab));
      AdvanceVersionLocked();
      update = UpdateLocked({&tabs_.back()}, true);
    }
    PersistAndNotify(update);
    if (startErr) {
      logger_->Warn("Failed to start terminal session", {{"tab_id", tabID}, {"error", startErr->Message()}});
    }
    return result;
  }

  runtime::Status SelectTab(const runtime::Context&, std::string_view tabIDText) override {
    std::string tabID = Trimmed(tabIDText);
    if (tabID.empty()) return runtime::Fail(ErrEmptyTabID);
    std::optional<v1::TerminalStateUpdate> update;
    {
      runtime::LockGuard lock(mu_);
      if (FindTabLocked(tabID) == nullptr) return runtime::Fail(TabNotFound(tabID));
      if (activeTabID_ == tabID) return runtime::Ok();
      activeTabID_ = tabID;
      AdvanceVersionLocked();
      update = UpdateLocked({}, true);
    }
    PersistAndNotify(update);
    return runtime::Ok();
  }

  runtime::Status ClearTab(const runtime::Context&, std::string_view tabIDText) override {
    std::string tabID = Trimmed(tabIDText);
    if (tabID.empty()) return runtime::Fail(ErrEmptyTabID);
    std::optional<v1::TerminalStateUpdate> update;
    {
      runtime::LockGuard lock(mu_);
      TabState* tab = FindTabLocked(tabID);
      if (tab == nullptr) return runtime::Fail(TabNotFound(tabID));
      if (tab->RecentOutput.empty()) return runtime::Ok();
      tab->RecentOutput.clear();
      AdvanceVersionLocked();
      update = UpdateLocked({tab}, false, /*includeOutput=*/true);
    }
    PersistAndNotify(update);
    return runtime::Ok();
  }

  runtime::Status ResizeTab(const runtime::Context&, const v1::ResizeTerminalTabRequest* req) override {
    std::string tabID = req != nullptr ? Trimmed(req->tab_id()) : "";
    if (tabID.empty()) return runtime::Fail(ErrEmptyTabID);
    auto [columns, rows] = NormalizeTerminalSize(req->columns(), req->rows());
    TerminalProcessPtr proc;
    {
      runtime::LockGuard lock(mu_);
      TabState* tab = FindTabLocked(tabID);
      if (tab == nullptr) return runtime::Fail(TabNotFound(tabID));
      proc = tab->Process();
    }
    if (proc) {
      if (auto st = proc->Resize(columns, rows); !st) return st;
    }
    std::optional<v1::TerminalStateUpdate> update;
    {
      runtime::LockGuard lock(mu_);
      TabState* tab = FindTabLocked(tabID);
      if (tab == nullptr) return runtime::Fail(TabNotFound(tabID));
      tab->Columns = columns;
      tab->Rows = rows;
      AdvanceVersionLocked();
      update = UpdateLocked({tab}, false);
    }
    PersistAndNotify(update);
    return runtime::Ok();
  }

  runtime::Status CloseTab(const runtime::Context&, std::string_view tabIDText) override {
    std::string tabID = Trimmed(tabIDText);
    if (tabID.empty()) return runtime::Fail(ErrEmptyTabID);
    TerminalProcessPtr removedProc;
    std::optional<v1::TerminalStateUpdate> update;
    std::optional<runtime::Error> replacementErr;
    std::string replacementID;
    {
      runtime::LockGuard lock(mu_);
      auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const TabState& t) { return t.ID == tabID; });
      if (it == tabs_.end()) return runtime::Fail(TabNotFound(tabID));
      size_t pos = static_cast<size_t>(it - tabs_.begin());
      TabState removed = std::move(*it);
      tabs_.erase(it);
      removedProc = removed.Process();
      bool selectionChanged = false;
      std::vector<const TabState*> changed;
      if (!tabs_.empty()) {
        if (activeTabID_ == removed.ID) {
          activeTabID_ = tabs_[std::min(pos, tabs_.size() - 1)].ID;
          selectionChanged = true;
        }
      } else {
        auto [tab, err] = NewTabStateLocked("", removed.WorkingDirectory, removed.Columns, removed.Rows);
        replacementErr = std::move(err);
        replacementID = tab.ID;
        activeTabID_ = tab.ID;
        tabs_.push_back(std::move(tab));
        changed.push_back(&tabs_.back());
        selectionChanged = true;
      }
      AdvanceVersionLocked();
      update = UpdateLocked(changed, selectionChanged);
      update->add_removed_tab_ids(removed.ID);
    }
    if (replacementErr) {
      logger_->Warn("Failed to start replacement terminal session",
                    {{"tab_id", replacementID}, {"error", replacementErr->Message()}});
    }
    if (removedProc) removedProc->Close();
    PersistAndNotify(update);
    return runtime::Ok();
  }

  runtime::Status WriteInput(const runtime::Context&, std::string_view sessionIDText, std::string_view data) override {
    std::string sessionID = Trimmed(sessionIDText);
    if (sessionID.empty()) return runtime::Fail(runtime::NewError("session_id cannot be empty"));
    if (data.empty()) return runtime::Ok();
    TerminalProcessPtr proc;
    {
      runtime::LockGuard lock(mu_);
      auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const TabState& t) { return t.SessionID == sessionID; });
      if (it == tabs_.end()) {
        return runtime::Fail(runtime::Errorf("terminal session {} not found", runtime::Quote(sessionID)));
      }
      proc = it->Process();
      if (!proc) return runtime::Fail(runtime::Errorf("terminal session {} is not running", runtime::Quote(sessionID)));
    }
    auto n = proc->Write(data);
    if (!n) return runtime::Fail(n.error());
    return runtime::Ok();
  }

  runtime::Status Close() override {
    std::vector<TabState> tabs;
    std::optional<v1::GetTerminalStateResponse> final;
    {
      runtime::LockGuard lock(mu_);
      if (closed_) return runtime::Ok();
      closed_ = true;
      final = SnapshotLocked(true);
      tabs = std::move(tabs_);
      tabs_.clear();
    }
    // The final state, unless the file already holds it; then no more writes.
    WriteSnapshot(*final);
    if (persister_.joinable()) {
      persister_.request_stop();
      persistWake_.notify_all();
      persister_.join();
    }
    for (auto& tab : tabs) {
      if (auto proc = tab.Process()) proc->Close();
    }
    std::vector<std::shared_ptr<Shell>> shells;
    {
      runtime::LockGuard lock(shellsMu_);
      shells = std::move(shells_);
      shells_.clear();
    }
    for (auto& s : shells) {
      if (s->process) s->process->Close();  // shells of tabs closed earlier
      if (s->reader.joinable()) s->reader.join();
      if (s->waiter.joinable()) s->waiter.join();
    }
    return runtime::Ok();
  }

  TerminalPersistStats PersistStats() {
    runtime::LockGuard lock(writeMu_);
    return stats_;
  }

 private:
  // --- state under mu_ ---

  void AdvanceVersionLocked() REQUIRES(mu_) {
    int64_t now = UnixNanos();
    version_ = version_ < now ? now : version_ + 1;
  }

  TabState* FindTabLocked(std::string_view id) REQUIRES(mu_) {
    for (auto& t : tabs_) {
      if (t.ID == id) return &t;
    }
    return nullptr;
  }

  std::string NextTabTitleLocked() const REQUIRES(mu_) {
    std::vector<std::string> titles;
    titles.reserve(tabs_.size());
    for (const auto& t : tabs_) titles.push_back(t.Title);
    return NextTabTitle(titles);
  }

  std::vector<const TabState*> AllTabsLocked() const REQUIRES(mu_) {
    std::vector<const TabState*> all;
    for (const auto& t : tabs_) all.push_back(&t);
    return all;
  }

  v1::GetTerminalStateResponse SnapshotLocked(bool include) const REQUIRES(mu_) {
    v1::GetTerminalStateResponse snap;
    for (const auto& t : tabs_) *snap.add_tabs() = CloneTerminalTab(t, include);
    snap.set_active_tab_id(activeTabID_);
    snap.set_version(version_);
    return snap;
  }

  v1::TerminalStateUpdate UpdateLocked(const std::vector<const TabState*>& tabs, bool withActive,
                                       bool includeOutput = false) const REQUIRES(mu_) {
    v1::TerminalStateUpdate update;
    for (const TabState* t : tabs) *update.add_tabs() = CloneTerminalTab(*t, includeOutput);
    if (withActive) update.set_active_tab_id(activeTabID_);
    update.set_version(version_);
    return update;
  }

  // A new tab with a started shell, or an EXITED tab and the start error.
  std::pair<TabState, std::optional<runtime::Error>> NewTabStateLocked(std::string_view title, std::string_view dir,
                                                                       int32_t columns, int32_t rows) REQUIRES(mu_) {
    TabState tab;
    tab.ID = NewTerminalTabID();
    tab.SessionID = NewTerminalSessionID();
    tab.Title = Trimmed(title);
    tab.WorkingDirectory = Trimmed(dir);
    if (tab.Title.empty()) tab.Title = NextTabTitleLocked();
    if (tab.WorkingDirectory.empty()) tab.WorkingDirectory = workspaceDir_;
    std::tie(tab.Columns, tab.Rows) = NormalizeTerminalSize(columns, rows);
    auto err = StartShellLocked(tab);
    if (err) {
      tab.Status = v1::TERMINAL_TAB_STATUS_EXITED;
      tab.ExitCode = 1;
      AppendTerminalRecentOutput(tab.RecentOutput, "[failed to start terminal session]\n" + err->Message() + "\n");
    }
    return {std::move(tab), std::move(err)};
  }

  // Starts the tab's shell and its reader and waiter tasks.
  std::optional<runtime::Error> StartShellLocked(TabState& tab) REQUIRES(mu_) {
    if (closed_) return runtime::NewError("terminal manager is closed");
    auto proc = options_.startProcess(tab.WorkingDirectory, tab.Columns, tab.Rows);
    if (!proc) return proc.error();
    auto shell = std::make_shared<Shell>();
    shell->process = *proc;
    {
      runtime::LockGuard lock(shellsMu_);
      ReapShellsLocked();
    }
    // The tasks report by tab id and process; they hold the process, not
    // the Shell, whose threads are joined by Close or by a later reap. The
    // waiter comes first: once it runs, it reaps the shell however the
    // start ends.
    auto waiter = runtime::StartThread<std::jthread>([this, id = tab.ID, proc = *proc, s = shell.get()] {
      WaitResult r = proc->Wait(runtime::Background());
      // A process the shell left behind may keep the terminal open, so the
      // reader may not see its end: wait a bounded time.
      s->readerDone.WaitFor(kReaderDrainWait);
      FinishTerminal(id, proc, r);
      s->running.fetch_sub(1);
    });
    if (!waiter) {
      // Nothing watches the shell: end and reap it here.
      (*proc)->Close();
      (*proc)->Wait(runtime::Background());
      return waiter.error();
    }
    shell->waiter = std::move(*waiter);
    auto reader = runtime::StartThread<std::jthread>([this, id = tab.ID, sid = tab.SessionID, proc = *proc,
                                                      s = shell.get()] {
      ReadLoop(id, sid, proc);
      s->readerDone.Fire();
      s->running.fetch_sub(1);
    });
    if (reader) shell->reader = std::move(*reader);
    if (!reader) {
      // The waiter reaps the ended shell; the tab it reports on no longer
      // holds that process, so the report is dropped.
      shell->readerDone.Fire();
      shell->running.fetch_sub(1);
      (*proc)->Close();
    }
    {
      runtime::LockGuard lock(shellsMu_);
      shells_.push_back(shell);
    }
    if (!reader) return reader.error();
    tab.shell = std::move(shell);
    return std::nullopt;
  }

  // Joins the shells whose tasks have ended.
  void ReapShellsLocked() REQUIRES(shellsMu_) {
    std::erase_if(shells_, [](const std::shared_ptr<Shell>& s) {
      if (s->running.load() != 0) return false;
      if (s->reader.joinable()) s->reader.join();  // absent when it could not start
      s->waiter.join();
      return true;
    });
  }

  bool EnsureInitializedLocked(std::string_view dir) REQUIRES(mu_) {
    if (!tabs_.empty() && FindTabLocked(activeTabID_) != nullptr) return false;
    if (!tabs_.empty()) {
      activeTabID_ = tabs_.front().ID;
      return true;
    }
    auto [tab, err] = NewTabStateLocked("", dir, 80, 24);
    if (err) {
      logger_->Warn("Failed to start initial terminal session", {{"tab_id", tab.ID}, {"error", err->Message()}});
    }
    activeTabID_ = tab.ID;
    tabs_.push_back(std::move(tab));
    return true;
  }

  // --- shell tasks ---

  void ReadLoop(const std::string& tabID, const std::string& sessionID, const TerminalProcessPtr& proc) {
    std::array<char, kTerminalReadBuffer> buf;
    for (;;) {
      auto n = proc->Read(buf);
      if (!n) {
        if (!runtime::Is(n.error(), ErrEOF)) {
          logger_->Debug("Terminal stream ended", {{"tab_id", tabID}, {"error", n.error().Message()}});
        }
        return;
      }
      AppendTerminalOutput(tabID, sessionID, proc, std::string_view(buf.data(), *n));
    }
  }

  void AppendTerminalOutput(const std::string& tabID, const std::string& sessionID, const TerminalProcessPtr& proc,
                            std::string_view chunk) {
    if (chunk.empty()) return;
    std::optional<v1::TerminalStateUpdate> update;
    {
      runtime::LockGuard lock(mu_);
      TabState* tab = FindTabLocked(tabID);
      if (tab == nullptr || tab->Process() != proc) return;
      AppendTerminalRecentOutput(tab->RecentOutput, chunk);
      AdvanceVersionLocked();
      std::string cwd = Trimmed(CurrentProcessWorkingDirectory(proc->PID()));
      if (!cwd.empty() && cwd != tab->WorkingDirectory) {
        tab->WorkingDirectory = cwd;
        update = UpdateLocked({tab}, false);
      }
    }
    if (update) {
      PersistAndNotify(update);
    } else {
      MarkDirty();
    }
    if (liveSender_ != nullptr) {
      std::string frame = termstream::EncodeTerminalStreamFrame(termstream::NewTerminalOutputFrame(sessionID, chunk));
      if (auto st = liveSender_->SendJSON(frame); !st) {
        logger_->Debug("Failed to broadcast terminal output", {{"session_id", sessionID}, {"error", st.error().Message()}});
      }
    }
  }

  void FinishTerminal(const std::string& tabID, const TerminalProcessPtr& proc, const WaitResult& r) {
    std::optional<v1::TerminalStateUpdate> update;
    {
      runtime::LockGuard lock(mu_);
      TabState* tab = FindTabLocked(tabID);
      if (tab == nullptr || tab->Process() != proc) return;
      tab->shell.reset();
      tab->Status = v1::TERMINAL_TAB_STATUS_EXITED;
      tab->ExitCode = r.exitCode;
      std::string cwd = Trimmed(CurrentProcessWorkingDirectory(proc->PID()));
      if (!cwd.empty()) tab->WorkingDirectory = cwd;
      if (r.err) AppendTerminalRecentOutput(tab->RecentOutput, "[terminal exited: " + r.err->Message() + "]\n");
      AdvanceVersionLocked();
      update = UpdateLocked({tab}, false);
    }
    PersistAndNotify(update);
  }

  // --- persistence and notification ---

  // Writes the newest state now (it must be on disk before the phone hears
  // of it), then sends the update.
  void PersistAndNotify(const std::optional<v1::TerminalStateUpdate>& update) {
    FlushState();
    if (notifier_ != nullptr && update) {
      if (auto st = notifier_->Notify(runtime::Background(), kTerminalStateMethod, *update); !st) {
        logger_->Debug("Failed to broadcast terminal state", {{"error", st.error().Message()}});
      }
    }
  }

  void MarkDirty() {
    if (stateFile_.empty()) return;
    if (!periodicWrites_) {
      FlushState();
      return;
    }
    {
      runtime::LockGuard lock(persistMu_);
      dirty_ = true;
    }
    persistWake_.notify_one();
  }

  // Writes the current state unless the file already holds it.
  void FlushState() {
    if (stateFile_.empty()) return;
    {
      runtime::LockGuard lock(persistMu_);
      dirty_ = false;
    }
    runtime::LockGuard writeLock(writeMu_);
    std::optional<v1::GetTerminalStateResponse> snap;
    {
      runtime::LockGuard lock(mu_);
      if (closed_) return;  // Close has written the final state
      snap = SnapshotLocked(true);
    }
    WriteSnapshotLocked(*snap);
  }

  void WriteSnapshot(const v1::GetTerminalStateResponse& snap) {
    if (stateFile_.empty()) return;
    runtime::LockGuard writeLock(writeMu_);
    WriteSnapshotLocked(snap);
  }

  // Snapshots are taken under writeMu_ (or, for
  // the final one, after closing), so versions reach here in order; one no
  // newer than the file's is skipped.
  void WriteSnapshotLocked(const v1::GetTerminalStateResponse& snap) REQUIRES(writeMu_) {
    if (written_ && snap.version() <= writtenVersion_) return;
    std::string text = MarshalTerminalStateSnapshot(snap);
    if (auto st = ioutils::WritePrivateFileAtomic(stateFile_, text); !st) {
      logger_->Warn("Failed to persist terminal state", {{"path", stateFile_}, {"error", st.error().Message()}});
      return;
    }
    written_ = true;
    writtenVersion_ = snap.version();
    ++stats_.writes;
    stats_.bytes += text.size();
  }

  void PersistLoop(std::stop_token stop) {
    for (;;) {
      {
        runtime::UniqueLock lock(persistMu_);
        if (!persistWake_.wait(lock, stop, [&]() REQUIRES(persistMu_) { return dirty_; })) return;
        // Gather the burst: later output within the delay joins this write.
        persistWake_.wait_for(lock, stop, options_.persistDelay, [] { return false; });
        if (stop.stop_requested()) return;
      }
      FlushState();
    }
  }

  const runtime::LoggerPtr logger_;
  jsonrpc::Notifier* const notifier_;
  core::LiveJSONSender* const liveSender_;
  const std::string workspaceDir_;
  const std::string stateFile_;
  const TerminalManagerOptions options_;

  runtime::Mutex mu_;
  std::vector<TabState> tabs_ GUARDED_BY(mu_);
  std::string activeTabID_ GUARDED_BY(mu_);
  int64_t version_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  runtime::Mutex shellsMu_;
  std::vector<std::shared_ptr<Shell>> shells_ GUARDED_BY(shellsMu_);

  runtime::Mutex persistMu_;
  std::condition_variable_any persistWake_;
  bool dirty_ GUARDED_BY(persistMu_) = false;

  runtime::Mutex writeMu_;  // serialises file writes; held across the write
  bool written_ GUARDED_BY(writeMu_) = false;
  int64_t writtenVersion_ GUARDED_BY(writeMu_) = 0;
  TerminalPersistStats stats_ GUARDED_BY(writeMu_);

  // Set once by the constructor: the persister runs, and output waits for
  // its periodic writes.
  bool periodicWrites_ = false;

  std::jthread persister_;  // last: stopped by Close before the rest goes
};


void Manager::Restore() {
  auto loaded = LoadTerminalStateSnapshot(stateFile_);
  if (!loaded) {
    logger_->Warn("Failed to load persisted terminal state", {{"path", stateFile_}, {"error", loaded.error().Message()}});
    return;
  }
  if (!*loaded) return;
  const v1::GetTerminalStateResponse& snap = **loaded;
  std::optional<v1::TerminalStateUpdate> update;
  {
    runtime::LockGuard lock(mu_);
    bool changed = false;
    for (const v1::TerminalTab& saved : snap.tabs()) {
      TabState tab;
      tab.ID = Trimmed(saved.id());
      tab.SessionID = Trimmed(saved.session_id());
      tab.Title = Trimmed(saved.title());
      tab.WorkingDirectory = Trimmed(saved.working_directory());
      tab.Status = saved.status();
      tab.ExitCode = saved.exit_code();
      tab.RecentOutput = saved.recent_output();
      bool filled = false;
      auto fill = [&filled](std::string& field, std::string value) {
        if (!field.empty()) return;
        field = std::move(value);
        filled = true;
      };
      fill(tab.ID, NewTerminalTabID());
      fill(tab.SessionID, NewTerminalSessionID());
      fill(tab.Title, NextTabTitleLocked());
      fill(tab.WorkingDirectory, workspaceDir_);
      std::tie(tab.Columns, tab.Rows) = NormalizeTerminalSize(saved.columns(), saved.rows());
      if (tab.Columns != saved.columns() || tab.Rows != saved.rows()) filled = true;
      if (tab.Status == v1::TERMINAL_TAB_STATUS_OPEN) {
        if (auto err = StartShellLocked(tab)) {
          tab.Status = v1::TERMINAL_TAB_STATUS_EXITED;
          tab.ExitCode = 1;
          AppendTerminalRecentOutput(tab.RecentOutput, "[failed to restore terminal session]\n" + err->Message() + "\n");
        }
        changed = true;
      } else if (filled) {
        changed = true;
      }
      tabs_.push_back(std::move(tab));
    }
    activeTabID_ = Trimmed(snap.active_tab_id());
    if (EnsureInitializedLocked(workspaceDir_)) changed = true;
    version_ = snap.version() != 0 ? snap.version() : UnixNanos();
    if (!changed) return;
    AdvanceVersionLocked();
    update = UpdateLocked(AllTabsLocked(), true);
  }
  PersistAndNotify(update);
}

}  // namespace

std::string NextTabTitle(const std::vector<std::string>& existingTitles) {
  int64_t max = 0;
  for (const auto& raw : existingTitles) {
    std::string_view t = runtime::TrimSpace(raw);
    if (!t.starts_with("Terminal")) continue;
    t.remove_prefix(8);
    size_t spaces = 0;
    while (spaces < t.size() && t[spaces] == ' ') ++spaces;
    if (spaces == 0) continue;
    t.remove_prefix(spaces);
    if (t.starts_with('+')) t.remove_prefix(1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || ptr == t.data()) continue;
    max = std::max(max, n);
  }
  return fmt::format("Terminal {}", max + 1);
}

void AppendTerminalRecentOutput(std::string& output, std::string_view chunk) {
  if (chunk.size() >= kMaxRecentOutput) {
    output.assign(chunk.substr(chunk.size() - kMaxRecentOutput));
    return;
  }
  output.append(chunk);
  if (output.size() > kMaxRecentOutput) output.erase(0, output.size() - kMaxRecentOutput);
}

std::unique_ptr<TerminalManager> NewTerminalManager(runtime::LoggerPtr logger, jsonrpc::Notifier* notifier,
                                                    core::LiveJSONSender* liveSender, std::string_view workspaceDir,
                                                    std::string_view stateFile, TerminalManagerOptions options) {
  auto m = std::make_unique<Manager>(std::move(logger), notifier, liveSender, Trimmed(workspaceDir),
                                     Trimmed(stateFile), std::move(options));
  m->Restore();
  return m;
}

TerminalPersistStats GetPersistStats(TerminalManager& manager) {
  auto* m = dynamic_cast<Manager*>(&manager);
  return m != nullptr ? m->PersistStats() : TerminalPersistStats{};
}

}  // namespace wexlam::terminal
